/*
 * Edits the text of the bookmarks file as plain strings: the text is split into lines, lines are
 * matched against a URI, and the kept lines are joined back with a line feed after each. The add
 * and remove functions return nothing when the text would not change, so a caller can skip writing
 * the file. A file that lacked a final line feed gains one whenever it is rewritten.
 */
#include "platform/linux/bookmarks.h"

#include <algorithm>

namespace plenda::linux_platform {

namespace {

// A line names `uri` when it is the URI alone or the URI and a label.
bool names(std::string_view line, std::string_view uri) {
  return line.substr(0, uri.size()) == uri && (line.size() == uri.size() || line[uri.size()] == ' ');
}

}  // namespace

std::vector<std::string> bookmark_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // For a last line without a line feed, find gives npos and substr takes the rest. "a\nb" gives
    // ["a", "b"], while "a\n" gives only ["a"] because the loop stops once the remaining text is
    // empty.
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string bookmarks_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  return text;
}

std::string file_uri(std::string_view absolute_path) {
  std::string uri = "file://";
  const char* hex = "0123456789ABCDEF";
  for (const char byte : absolute_path) {
    const auto c = static_cast<unsigned char>(byte);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += byte;
    } else {
      uri += '%';
      // The high nibble comes first, then the low one, so a space (0x20) becomes "%20".
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::optional<std::string> with_bookmark(std::string_view text, const std::string& uri, const std::string& label) {
  auto lines = bookmark_lines(text);
  if (std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return names(line, uri); })) {
    return std::nullopt;
  }
  lines.push_back(uri + " " + label);
  return bookmarks_text(lines);
}

std::optional<std::string> without_bookmark(std::string_view text, const std::string& uri) {
  auto lines = bookmark_lines(text);
  // erase_if returns how many lines it removed; zero means no line named the URI.
  if (std::erase_if(lines, [&](const std::string& line) { return names(line, uri); }) == 0) return std::nullopt;
  return bookmarks_text(lines);
}

}  // namespace plenda::linux_platform
