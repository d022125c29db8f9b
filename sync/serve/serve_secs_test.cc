/*
 * Checks parse_serve_secs against a table: one optional plus and ASCII digits whose value fits in
 * 64 bits give that value, and anything else, an unset value included, gives nullopt.
 */
#include <gtest/gtest.h>

#include "sync/serve/serve.h"

namespace plenda {
namespace {

TEST(ServeSecsTest, OptionalPlusThenDigitsThatFit) {
  // The pair around UINT64_MAX pins overflow: the largest value is accepted and one more is
  // refused.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"\xD9\xA5", std::nullopt},  // a digit, but not an ASCII one
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_serve_secs(value), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace plenda
