/*
 * Tests four things: the boundary's shape, which media types pass, the exact bytes of a body with
 * an escaped file name and text parts on both sides of the file, and the failure for a bad content
 * type.
 */
#include "client/multipart.h"

#include <regex>

#include <gtest/gtest.h>

namespace plenda {
namespace {

TEST(MultipartTest, BoundaryIsFourRandom64BitNumbers) {
  const std::regex shape("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  const std::string first = make_boundary();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  // Equal boundaries from two calls would mean the generator repeated 256 random bits.
  EXPECT_NE(first, make_boundary());
}

TEST(MultipartTest, MediaTypes) {
  for (const char* valid : {"application/pdf", "text/plain; charset=utf-8", "a/b;x=\"q;\\\"\"",
                            "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}) {
    EXPECT_TRUE(is_valid_media_type(valid)) << valid;
  }
  // "a/b; c" lacks '=', and the CRLF case shows that a second header line cannot pass through the
  // content type.
  for (const char* invalid : {"pdf", "", "/pdf", "text/", "text/plain;", "te xt/plain", "a/b; c",
                              "a/b\r\nX-Evil: 1", "a/b;x=\"unterminated"}) {
    EXPECT_FALSE(is_valid_media_type(invalid)) << invalid;
  }
}

TEST(MultipartTest, BodyLayout) {
  const TextPart before[] = {{"workspace_id", "w1"}, {"auto_classify", "false"}};
  const TextPart after[] = {{"documents_folder_id", "f9"}};
  // The file name mixes non-ASCII bytes, quotes, a backslash, CR and LF, so every escape is
  // exercised.
  auto form = build_multipart_form(before, {"uploaded_file", "\xC3\xA9t\xC3\xA9 \"q\"\\\r\n.txt", "text/plain", "abc"},
                                   after, "B");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->content_type, "multipart/form-data; boundary=B");
  const std::string expected =
      "--B\r\nContent-Disposition: form-data; name=\"workspace_id\"\r\n\r\nw1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"auto_classify\"\r\n\r\nfalse\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"uploaded_file\"; "
      "filename=\"\xC3\xA9t\xC3\xA9 \\\"q\\\"\\\\\\\r\\\n.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nabc\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"documents_folder_id\"\r\n\r\nf9\r\n"
      "--B--\r\n";
  EXPECT_EQ(form->joined(), expected);
  // size() must agree with joined() without the body ever being built as one string.
  EXPECT_EQ(form->size(), expected.size());
}

TEST(MultipartTest, InvalidContentTypeIsABuilderError) {
  // "pdf" has no '/', so no form is built.
  auto form = build_multipart_form({}, {"uploaded_file", "a", "pdf", "x"}, {}, "B");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "builder error");
}

}  // namespace
}  // namespace plenda
