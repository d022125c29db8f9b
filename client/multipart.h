// multipart/form-data bodies (RFC 7578) for document uploads.

#ifndef PLENDA_CLIENT_MULTIPART_H_
#define PLENDA_CLIENT_MULTIPART_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plenda {

struct TextPart {
  std::string_view name;
  std::string_view value;
};

struct FilePart {
  std::string_view name;
  std::string_view file_name;
  std::string_view content_type;
  std::string content;
};

// A form body in three pieces, so that the file's bytes are sent from the
// buffer they were read into, never copied into one big body.
struct MultipartForm {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string head;          // parts before the file, and the file's headers
  std::string content;       // the file's bytes
  std::string tail;          // the parts after the file and the closing line

  std::size_t size() const { return head.size() + content.size() + tail.size(); }
  std::string joined() const { return head + content + tail; }
};

// Four random 64-bit numbers as 16 lower-case hex digits, joined by "-".
std::string make_boundary();

// Whether `text` parses as a media type: type "/" subtype, both tokens,
// then any "; name=value" parameters (a token or a quoted string).
bool is_valid_media_type(std::string_view text);

// Builds the form: `before`, the file part, then `after`. Fails with
// "builder error" when the file's content type is not a media type.
Result<MultipartForm> build_multipart_form(std::span<const TextPart> before, FilePart file,
                                           std::span<const TextPart> after,
                                           const std::string& boundary);

}  // namespace plenda

#endif  // PLENDA_CLIENT_MULTIPART_H_
