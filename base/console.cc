/*
 * Joins each line and its line feed in one buffer and passes it to write_console as a single
 * write.
 */
#include "base/console.h"

#include <cstdio>
#include <string>

#include "base/console_stream.h"

namespace plenda {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  write_console(stream, buffer);
}

}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace plenda
