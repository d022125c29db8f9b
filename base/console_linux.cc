/*
 * Makes stdout line-buffered, and writes each text with one fwrite followed by an immediate flush.
 */
#include <cstdio>

#include "base/console.h"
#include "base/console_stream.h"

namespace plenda {

void console_init() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void write_console(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace plenda
