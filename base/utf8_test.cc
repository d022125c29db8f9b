/*
 * Tests validation and lossy decoding against a table, the UTF-16 round trip with its surrogate
 * checks, and the byte-escaping round trip for names that are not UTF-8.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                          // truncated two-byte sequence
      {"\xE2\x82", r},                      // truncated three-byte sequence: one U+FFFD
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    // A case is valid exactly when lossy decoding leaves it unchanged, so the table needs no
    // separate validity column.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Utf8Test, Utf16RoundTripAndUnpairedSurrogate) {
  const std::string text = "Plenda \xC2\xAB\xE2\x80\x94\xC2\xBB \xF0\x9F\x98\x80";
  const std::u16string wide = utf8_to_utf16(text);
  // The eleven characters below U+10000 take one unit each, and the four-byte character takes a
  // surrogate pair.
  EXPECT_EQ(wide.size(), 13u);
  std::string back;
  ASSERT_TRUE(utf16_to_utf8(wide, back));
  EXPECT_EQ(back, text);
  EXPECT_FALSE(utf16_to_utf8(u"a\xD800", back));
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t{0xDC00}), back));
}

TEST(Utf8Test, EscapedBytesComeBackUnchanged) {
  const std::string cases[] = {
      "", "plain.txt", "r\xC3\xA9sum\xC3\xA9.txt", "caf\xE9.txt", "\xFF\xFE", "a\xC3", "\xED\xA0\x80.doc",
      "\xF0\x9F\x98\x80\x80",
  };
  // The cases include a truncated sequence, an encoded surrogate and a stray continuation byte
  // after a valid four-byte sequence.
  for (const std::string& bytes : cases) {
    const std::u16string wide = bytes_to_utf16_escaped(bytes);
    EXPECT_EQ(utf16_escaped_to_bytes(wide), bytes) << testing::PrintToString(bytes);
    // Valid text is converted as usual; anything else is not valid UTF-16.
    std::string text;
    // Valid input yields no escapes and converts normally; any escape is a lone surrogate, which
    // utf16_to_utf8 rejects.
    EXPECT_EQ(utf16_to_utf8(wide, text), is_valid_utf8(bytes)) << testing::PrintToString(bytes);
  }
  EXPECT_EQ(bytes_to_utf16_escaped("caf\xE9"), (std::u16string{u'c', u'a', u'f', char16_t{0xDCE9}}));
  // A lone surrogate that escapes no byte is not a byte.
  EXPECT_EQ(utf16_escaped_to_bytes(std::u16string{u'a', char16_t{0xD800}}), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace plenda
