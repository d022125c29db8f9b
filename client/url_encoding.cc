/*
 * Percent-encodes bytes for two parts of a request URL: form_urlencode joins key=value pairs with
 * '&' under the form rules, where a space becomes '+', and encode_path_segment keeps the
 * characters a segment may hold and escapes the rest, '%' included. Both write an escape as '%'
 * and two upper-case hex digits.
 */
#include "client/url_encoding.h"

namespace plenda {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  // The high four bits pick the first digit: byte 0xC3 gives "%C3".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_form_component(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
}

// pchar of RFC 3986 less "%": unreserved, sub-delims, ":" and "@".
bool is_segment_char(unsigned char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_component(out, key);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

std::string encode_path_segment(std::string_view id) {
  std::string out;
  // "." and ".." would be taken as dot segments and move up the path.
  if (id == "." || id == "..") {
    // Each dot becomes "%2E", so ".." turns into "%2E%2E"; "..." is no dot segment and stays as it
    // is.
    for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  for (unsigned char c : id) {
    if (is_segment_char(c)) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace plenda
