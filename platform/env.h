// Environment variables and the command line as text.

#ifndef PLENDA_PLATFORM_ENV_H_
#define PLENDA_PLATFORM_ENV_H_

#include <optional>
#include <string>
#include <vector>

namespace plenda {

// The value of `name` when the variable is set and its value is valid
// Unicode; nothing otherwise (a value that is not text counts as unset).
std::optional<std::string> env_text(const char* name);

// The program's arguments as UTF-8 text, its name first. Windows gives
// main() its arguments in the ANSI code page; they are read again from the
// UTF-16 command line, with U+FFFD for anything that is not valid Unicode.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_ENV_H_
