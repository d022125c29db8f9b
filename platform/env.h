// Environment variables as text.

#ifndef PLENDA_PLATFORM_ENV_H_
#define PLENDA_PLATFORM_ENV_H_

#include <optional>
#include <string>

namespace plenda {

// The value of `name` when the variable is set and its value is valid
// Unicode; nothing otherwise (a value that is not text counts as unset).
std::optional<std::string> env_text(const char* name);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_ENV_H_
