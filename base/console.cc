#include "base/console.h"

#include <cstdio>
#include <string>

namespace plenda {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}

}  // namespace

void console_init() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace plenda
