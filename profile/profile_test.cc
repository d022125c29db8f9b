/*
 * Checks decode_profile on in-memory text and load_profile on files from the test data folder. A
 * table of named cases feeds one parameterized test. When a case's expected error is empty, the
 * text must decode to the fixed instance_url, token and display_name. Otherwise the message, with
 * its line and column, must match exactly. The cases show that a profile is a JSON object or a
 * three-element array in field order, and that unknown keys are skipped while key case still
 * counts. Duplicates, nulls, numbers, trailing values and leading bytes before the value are
 * refused.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string error;  // empty when the profile decodes
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AcceptsOrNamesTheProblem) {
  const DecodeCase& c = GetParam();
  auto profile = decode_profile(c.bytes);
  if (c.error.empty()) {
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(profile->instance_url, "https://h");
    EXPECT_EQ(profile->token, "t");
    EXPECT_EQ(profile->display_name, "HQ");
  } else {
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(), c.error);
    // A decoding failure carries its whole explanation in the message, with no chained causes.
    EXPECT_TRUE(profile.error().causes().empty());
  }
}

// The lambda makes each case's name field its test name, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DecodeTest,
    testing::Values(
        DecodeCase{"Object", R"({"instance_url":"https://h","token":"t","display_name":"HQ"})", ""},
        DecodeCase{"ExtraKey",
                   R"({"instance_url":"https://h","x":[{}],"token":"t","display_name":"HQ"})", ""},
        DecodeCase{"Array", " [\"https://h\", \"t\", \"HQ\"]\r\n\t", ""},
        DecodeCase{"MissingField", "{\"instance_url\":\"https://h\",\n\"token\":\"t\"}",
                   "missing field `display_name` at line 2 column 12"},
        DecodeCase{"Duplicate", R"({"token":"t","token":"u"})",
                   "duplicate field `token` at line 1 column 14"},
        DecodeCase{"NullValue", R"({"instance_url":null})",
                   "invalid type: null, expected a string at line 1 column 17"},
        DecodeCase{"NumberValue", R"({"token":7})",
                   "invalid type: integer `7`, expected a string at line 1 column 10"},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        DecodeCase{"SecondValue", R"(["https://h","t","HQ"] {})",
                   "trailing characters at line 1 column 24"},
        DecodeCase{"ShortArray", R"(["https://h","t"])",
                   "invalid length 2, expected struct Provisioning with 3 elements at line 1 column 17"},
        DecodeCase{"LongArray", R"(["https://h","t","HQ","x"])",
                   "trailing characters at line 1 column 23"},
        DecodeCase{"NotARecord", "true",
                   "invalid type: boolean `true`, expected struct Provisioning at line 1 column 1"},
        DecodeCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        DecodeCase{"KeysAreCaseSensitive", R"({"Token":"x","instance_url":"https://h","token":"t","display_name":"HQ"})",
                   ""}),
    [](const auto& param_info) { return param_info.param.name; });

// Empty strings pass, because decoding checks value types, not content.
TEST(DecodeTest, EmptyStringsAreValidValues) {
  auto profile = decode_profile(R"({"instance_url":"","token":"","display_name":""})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->instance_url, "");
}

TEST(LoadProfileTest, ReadsRealFiles) {
  // The macro is a string literal, so the file name is joined to it at compile time.
  auto profile = load_profile(PLENDA_TESTDATA "/windows.plendaprofile");
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->instance_url, "https://plenda.example/");
  EXPECT_EQ(profile->token, "secret-\xC3\xA9");
  EXPECT_EQ(profile->display_name, "Si\xC3\xA8ge");

  // Loading decodes the file's bytes as they are, so this file fails with the same message as the
  // ByteOrderMark case.
  auto bom = load_profile(PLENDA_TESTDATA "/bom.plendaprofile");
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace plenda
