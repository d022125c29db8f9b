// Console output of plenda-sync: whole lines, UTF-8, standard output flushed
// at every line break so a captured log is always current.

#ifndef PLENDA_BASE_CONSOLE_H_
#define PLENDA_BASE_CONSOLE_H_

#include <string_view>

namespace plenda {

// Makes standard output line-buffered. Called once at program start.
void console_init();

// Writes `line` and a line feed in one call, so that lines written by
// different threads never interleave.
void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace plenda

#endif  // PLENDA_BASE_CONSOLE_H_
