/*
 * Checks content_type_for against file names and their expected types: every table extension in
 * mixed case, names with several dots, no dot, a trailing dot or only an extension, unlisted
 * extensions, and non-ASCII bytes that must not be folded.
 */
#include "client/content_type.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

TEST(ContentTypeTest, ChoosesByLastExtension) {
  const char* const docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const char* const xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // ".md" has an empty stem but still maps by its extension, while "archive.tar.gz" is judged by
  // "gz" alone.
  const std::pair<const char*, const char*> cases[] = {
      {"notes.md", "text/markdown"},         {"a.markdown", "text/markdown"},
      {"a.txt", "text/plain"},               {"rapport.PDF", "application/pdf"},
      {"rapport.Pdf", "application/pdf"},    {"Rapport.Final.PDF", "application/pdf"},
      {"a.png", "image/png"},                {"photo.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},          {"a.gif", "image/gif"},
      {"a.csv", "text/csv"},                 {"a.htm", "text/html"},
      {"a.html", "text/html"},               {"a.json", "application/json"},
      {"a.docx", docx},                      {"a.XLSX", xlsx},
      {".md", "text/markdown"},              {"pdf", "application/pdf"},
      {"notes.mdx", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"brouillon.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"a.doc", "application/octet-stream"}, {"a.xls", "application/octet-stream"},
      {"a.zip", "application/octet-stream"}, {"a.svg", "application/octet-stream"},
      {"a.pptx", "application/octet-stream"},
      {"document", "application/octet-stream"},
      {"", "application/octet-stream"},
      // Only ASCII letters are lower-cased: the Kelvin sign stays as it is.
      {"a.\xE2\x84\xAA", "application/octet-stream"},
      {"a.P\xC3\x89" "F", "application/octet-stream"},
  };
  // EXPECT_EQ lets the loop run on after a mismatch, and the name goes into the failure message,
  // so every failing name is reported.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(content_type_for(name), expected) << name;
  }
}

}  // namespace
}  // namespace plenda
