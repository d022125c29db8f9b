// How whole lines reach a standard stream on this platform (console_linux.cc,
// console_windows.cc). Internal to base/console.

#ifndef PLENDA_BASE_CONSOLE_STREAM_H_
#define PLENDA_BASE_CONSOLE_STREAM_H_

#include <cstdio>
#include <string_view>

namespace plenda {

// Writes `text` (UTF-8, whole lines) to `stream` at once and flushes it.
void write_console(std::FILE* stream, std::string_view text);

}  // namespace plenda

#endif  // PLENDA_BASE_CONSOLE_STREAM_H_
