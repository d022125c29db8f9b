/*
 * Pins the exact output of both encoders, including UTF-8 bytes, empty input and reserved
 * characters.
 */
#include "client/url_encoding.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

TEST(UrlEncodingTest, FormEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(form_urlencode({{"workspace_id", "w 1&x=y"}, {"per_page", "1000"}}),
            "workspace_id=w+1%26x%3Dy&per_page=1000");
  // '~' is escaped here though a path segment keeps it, and a literal '+' becomes "%2B" so it is
  // not read back as a space.
  EXPECT_EQ(form_urlencode({{"k", "a*b-c.d_e~f/\xC3\xA9+"}}), "k=a*b-c.d_e%7Ef%2F%C3%A9%2B");
  EXPECT_EQ(form_urlencode({{"k", ""}}), "k=");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(UrlEncodingTest, PathSegmentCannotLeaveItsSegment) {
  // Rows are (id, expected); only "." and ".." are rewritten as dot segments.
  const std::pair<const char*, const char*> cases[] = {
      {"doc_01HF9K", "doc_01HF9K"},
      {"42", "42"},
      {"a-b.c_d~e!$&'()*+,;=:@", "a-b.c_d~e!$&'()*+,;=:@"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(encode_path_segment(id), expected) << id;
}

}  // namespace
}  // namespace plenda
