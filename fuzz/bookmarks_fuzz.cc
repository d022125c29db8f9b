// The desktop bookmarks file that register and unregister rewrite: the first
// line of the input is a folder, the rest the file. Adding the folder's
// bookmark keeps every other line and adds one line at most; removing it
// again gives back exactly the lines that did not name it; the folder's URI
// never holds a space or a line break and decodes back to the folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/bookmarks.h"

namespace {

namespace bookmarks = plenda::linux_platform;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();  // the URI holds upper-case escapes only
}

std::string percent_decoded(std::string_view uri) {
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    if (i + 2 >= uri.size()) std::abort();
    out += static_cast<char>(hex_digit(uri[i + 1]) * 16 + hex_digit(uri[i + 2]));
    i += 2;
  }
  return out;
}

bool names(const std::string& line, const std::string& uri) { return line == uri || line.rfind(uri + " ", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string folder = "/" + std::string(input.substr(0, cut));
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const std::string uri = bookmarks::file_uri(folder);
  if (uri.rfind("file://", 0) != 0 || uri.find_first_of(" \n\r") != std::string::npos ||
      percent_decoded(std::string_view(uri).substr(7)) != folder) {
    std::abort();
  }
  const auto lines = bookmarks::bookmark_lines(text);
  if (bookmarks::bookmark_lines(bookmarks::bookmarks_text(lines)) != lines) std::abort();

  std::vector<std::string> others;
  for (const auto& line : lines) {
    if (!names(line, uri)) others.push_back(line);
  }
  const auto added = bookmarks::with_bookmark(text, uri, "Plenda");
  if (!added) {
    if (others.size() == lines.size()) std::abort();  // nothing named it: it must be added
    return 0;
  }
  auto expected = lines;
  expected.push_back(uri + " Plenda");
  if (others.size() != lines.size() || bookmarks::bookmark_lines(*added) != expected) std::abort();
  if (bookmarks::with_bookmark(*added, uri, "Plenda")) std::abort();  // added once

  const auto removed = bookmarks::without_bookmark(*added, uri);
  if (!removed || bookmarks::bookmark_lines(*removed) != others) std::abort();
  return 0;
}
