/*
 * Builds a multipart/form-data body that holds one file part among text parts, and checks the
 * file's media type before it goes into a header. build_multipart_form validates the content type
 * with is_valid_media_type, whose small scanners move one shared index through the text. It then
 * writes the parts before the file and the file's headers into head, moves the file bytes into
 * content, and writes the remaining parts and the closing delimiter into tail.
 */
#include "client/multipart.h"

#include <cinttypes>
#include <cstdio>
#include <random>

namespace plenda {

namespace {

// tchar of RFC 7230.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Consumes a token at `i`; false when there is none.
bool take_token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  // A zero-length match is the failure case, and `i` then stays where it was.
  return i > start;
}

void skip_spaces(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Accepts a quoted-string at `i`, leaving `i` past the closing quote; an unterminated string
// fails.
bool take_quoted(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    // A backslash makes the next byte literal, so `\"` does not end the string; a backslash as the
    // last byte fails.
    if (c == '\\') {
      if (++i >= s.size()) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return false;
}

// The name's closing quote is written here; the caller then adds "; filename=" or the blank line
// that ends the headers.
void append_part_header(std::string& out, const std::string& boundary, std::string_view name) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += '"';
}

void append_text_part(std::string& out, const std::string& boundary, const TextPart& part) {
  append_part_header(out, boundary, part.name);
  // The blank line ends the part's headers, and the CRLF after the value comes before the next
  // delimiter line.
  out += "\r\n\r\n";
  out += part.value;
  out += "\r\n";
}

// The file name as its UTF-8 bytes; inside the quotes a backslash, a double
// quote, CR and LF are each preceded by a backslash.
void append_quoted_file_name(std::string& out, std::string_view file_name) {
  out += '"';
  for (char c : file_name) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string make_boundary() {
  // Each thread has its own generator, seeded once from random_device, so threads never share its
  // state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Four 16-digit groups and three dashes make 67 characters, and the terminating NUL makes 68.
  char text[4 * 17];
  std::snprintf(text, sizeof text, "%016" PRIx64 "-%016" PRIx64 "-%016" PRIx64 "-%016" PRIx64,
                random(), random(), random(), random());
  return text;
}

bool is_valid_media_type(std::string_view s) {
  std::size_t i = 0;
  // Example "text/plain; charset=utf-8": the type token stops at '/', "plain" is the subtype, the
  // loop reads "; charset=utf-8", and the end of the text returns true.
  if (!take_token(s, i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!take_token(s, i)) return false;
  for (;;) {
    skip_spaces(s, i);
    if (i == s.size()) return true;
    // After the subtype or a parameter, any byte other than spaces or ';' fails, so a CR or LF
    // never passes.
    if (s[i] != ';') return false;
    ++i;
    skip_spaces(s, i);
    // Spaces are skipped around ';' but not around '='. "text/plain;" fails because no token
    // follows the ';'.
    if (!take_token(s, i) || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (!take_quoted(s, i) && !take_token(s, i)) return false;
  }
}

Result<MultipartForm> build_multipart_form(std::span<const TextPart> before, FilePart file,
                                           std::span<const TextPart> after,
                                           const std::string& boundary) {
  // The content type is copied verbatim into the part's headers, so it is checked before anything
  // is built.
  if (!is_valid_media_type(file.content_type)) {
    return fail(Error("builder error", {"invalid content type: " + std::string(file.content_type)}));
  }
  MultipartForm form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  for (const TextPart& part : before) append_text_part(form.head, boundary, part);
  append_part_header(form.head, boundary, file.name);
  form.head += "; filename=";
  append_quoted_file_name(form.head, file.file_name);
  form.head += "\r\nContent-Type: ";
  form.head += file.content_type;
  form.head += "\r\n\r\n";
  // `file` is taken by value, so its bytes move into the form without a copy.
  form.content = std::move(file.content);
  // This CRLF ends the file's bytes before the next delimiter line.
  form.tail = "\r\n";
  for (const TextPart& part : after) append_text_part(form.tail, boundary, part);
  // The closing delimiter carries two trailing dashes.
  form.tail += "--" + boundary + "--\r\n";
  return form;
}

}  // namespace plenda
