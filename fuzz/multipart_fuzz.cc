// The upload form: whatever the field values and file name, the body parses
// back to the same fields (the parts' boundaries never appear inside them,
// and the quoted file name unescapes to the name given).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/multipart.h"

namespace {

// Splits the input into workspace id, file name and content at 0xFF bytes.
std::vector<std::string> pieces(std::string_view s) {
  std::vector<std::string> out;
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = s.find('\xFF');
    out.emplace_back(s.substr(0, at));
    s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  }
  out.emplace_back(s);
  return out;
}

std::string unescape(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto p = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string& workspace = p[0];
  const std::string& file_name = p[1];
  const std::string& content = p[2];
  const std::string boundary = plenda::make_boundary();
  // A boundary that occurs in the data cannot delimit it: the random one
  // makes that vanishingly rare, and the check below would show it.
  if (workspace.find(boundary) != std::string::npos || content.find(boundary) != std::string::npos) return 0;
  const plenda::TextPart before[] = {{"workspace_id", workspace}, {"auto_classify", "false"}};
  auto form = plenda::build_multipart_form(before, {"uploaded_file", file_name, "text/plain", content}, {}, boundary);
  if (!form) std::abort();
  const std::string body = form->joined();
  const std::string delimiter = "--" + boundary;
  // Three parts, then the closing delimiter.
  std::vector<std::size_t> starts;
  for (std::size_t at = body.find(delimiter); at != std::string::npos; at = body.find(delimiter, at + 1)) {
    starts.push_back(at);
  }
  if (starts.size() != 4 || body.compare(starts[3], delimiter.size() + 4, delimiter + "--\r\n") != 0) std::abort();
  const std::string first = "\r\nContent-Disposition: form-data; name=\"workspace_id\"\r\n\r\n" + workspace + "\r\n";
  if (body.compare(starts[0] + delimiter.size(), first.size(), first) != 0) std::abort();
  const std::size_t name_at = body.find("filename=\"", starts[2]) + 10;
  const std::size_t headers_end = body.find("\r\nContent-Type: text/plain\r\n\r\n", name_at);
  if (headers_end == std::string::npos || unescape(std::string_view(body).substr(name_at, headers_end - name_at - 1)) != file_name) {
    std::abort();
  }
  const std::size_t content_at = headers_end + 30;
  if (body.compare(content_at, content.size(), content) != 0 || content_at + content.size() + 2 != starts[3]) std::abort();
  return 0;
}
