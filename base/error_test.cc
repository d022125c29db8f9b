/*
 * Tests the two printed forms of Error, wrapping, the os and hresult factories, the record form
 * and Result. ReportTest runs each ReportCase through report and one_line, and names each instance
 * after its name field.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

// One table row; gtest uses name as the test name, so it must be unique and made only of letters,
// digits and underscores.
struct ReportCase {
  const char* name;
  Error error;
  const char* report;
  const char* one_line;
};

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, PrintsBothForms) {
  const ReportCase& c = GetParam();
  EXPECT_EQ(c.error.report(), c.report);
  EXPECT_EQ(c.error.one_line(), c.one_line);
}

// The eleven-cause row checks the fixed width: indices 0 to 9 and 10 all end at column five. The
// multi-line rows check that a cause's later lines line up under its text.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReportTest,
    testing::Values(
        ReportCase{"NoCause", Error("profil introuvable"), "profil introuvable",
                   "profil introuvable"},
        ReportCase{"OneCause", Error("top", {"low"}), "top\n\nCaused by:\n    low", "top: low"},
        ReportCase{"TwoCauses", Error("top", {"mid", "low"}),
                   "top\n\nCaused by:\n    0: mid\n    1: low", "top: mid: low"},
        ReportCase{"MultiLineSingleCause", Error("top", {"a\nb"}),
                   "top\n\nCaused by:\n    a\n    b", "top: a\nb"},
        ReportCase{"MultiLineNumberedCause", Error("top", {"a\nb", "c"}),
                   "top\n\nCaused by:\n    0: a\n       b\n    1: c", "top: a\nb: c"},
        ReportCase{"ElevenCausesKeepFieldWidth",
                   Error("m", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
                   "m\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n"
                   "    5: 5\n    6: 6\n    7: 7\n    8: 8\n    9: 9\n   10: 10",
                   "m: 0: 1: 2: 3: 4: 5: 6: 7: 8: 9: 10"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ErrorTest, WrapWithMessageMakesWrappedErrorTheFirstCause) {
  const Error low("low", {"lower"});
  const Error wrapped = low.wrap("top");
  EXPECT_EQ(wrapped.message(), "top");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"low", "lower"}));
  // The original is untouched by the copying overload.
  EXPECT_EQ(low.message(), "low");
}

TEST(ErrorTest, OsErrorCarriesCodeInDecimal) {
  EXPECT_EQ(Error::os(2, "No such file or directory").message(),
            "No such file or directory (os error 2)");
}

TEST(ErrorTest, HresultErrorWithAndWithoutText) {
  // This value does not fit a positive int32, so the cast makes it negative; the hex form must
  // still show all eight digits.
  const auto hr = static_cast<std::int32_t>(0x800700B7u);
  EXPECT_EQ(Error::hresult(hr, "File exists").message(), "File exists (0x800700B7)");
  EXPECT_EQ(Error::hresult(hr, "").message(), "0x800700B7");
  EXPECT_EQ(Error::hresult(static_cast<std::int32_t>(0xC0000001u), "").message(), "0xC0000001");
}

TEST(ErrorTest, HresultRecordQuotesTheMessage) {
  const auto hr = static_cast<std::int32_t>(0x800700B7u);
  EXPECT_EQ(hresult_record(hr, "File exists"),
            "Error { code: HRESULT(0x800700B7), message: \"File exists\" }");
  // The input holds a pair of quotes, a backslash and a newline; each becomes a two-character
  // escape, so the record stays on one line.
  EXPECT_EQ(hresult_record(hr, "a \"b\"\\\n"),
            "Error { code: HRESULT(0x800700B7), message: \"a \\\"b\\\"\\\\\\n\" }");
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  Result<int> good = 3;
  // fail with a string builds an Error with no causes and puts it on the unexpected side.
  Result<int> bad = fail("non");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "non");
}

}  // namespace
}  // namespace plenda
