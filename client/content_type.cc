/*
 * Turns a file name into a content type by cutting off its final extension, lower-casing it and
 * scanning a fixed table.
 */
#include "client/content_type.h"

namespace plenda {

namespace {

struct Mapping {
  std::string_view extension;
  std::string_view content_type;
};

// Keys must be lower-case ASCII, since lookups are lower-cased first; an upper-case key could
// never match.
constexpr Mapping kTable[] = {
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

}  // namespace

std::string content_type_for(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // For "Rapport.Final.PDF" the extension is "PDF"; for "brouillon." it is empty and matches
  // nothing.
  std::string extension(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Mapping& m : kTable) {
    if (m.extension == extension) return std::string(m.content_type);
  }
  return "application/octet-stream";
}

}  // namespace plenda
