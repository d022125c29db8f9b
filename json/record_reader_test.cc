/*
 * Checks read_list and read_one against a three-field Pair type. It covers both record forms and
 * the exact message and line-column of each kind of refusal. It also covers skipping of unknown
 * values, the nesting limit and where a single record must end.
 */
#include "json/record_reader.h"

#include <gtest/gtest.h>

namespace plenda::json {
namespace {

struct Pair {
  std::string a;
  std::optional<std::string> b;
  std::int64_t n = 0;
};

constexpr Field<Pair> kPairFields[] = {{"a", &Pair::a}, {"b", &Pair::b}, {"n", &Pair::n}};
// "count" is a further key for field 2, n; since n is the only trailing integer, the array form
// needs at least two values.
const RecordType kPair("Pair", kPairFields, {{"count", 2}});

std::string list_error(std::string_view body) {
  auto result = read_list(body, kPair);
  return result ? "ok" : result.error().message();
}

TEST(RecordReaderTest, ReadsObjectAndArrayForms) {
  // The three records show an alias filling n, the array form with every value, and a short array
  // whose missing n stays 0.
  auto pairs = read_list(R"([{"a":"x","b":null,"count":-4},["y","z",7],["w",null]])", kPair);
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].a, "x");
  EXPECT_FALSE((*pairs)[0].b);
  EXPECT_EQ((*pairs)[0].n, -4);
  EXPECT_EQ((*pairs)[1].b, "z");
  EXPECT_EQ((*pairs)[1].n, 7);
  EXPECT_EQ((*pairs)[2].n, 0);
}

TEST(RecordReaderTest, ErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Columns count from 1 at the refused token's first byte: the second "a" key at offset 10 gives
  // column 11. When input runs out they name the last byte, so an empty body is column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[{\"a\":\"x\"", "EOF while parsing an object at line 1 column 9"},
      {"[]\n x", "trailing characters at line 2 column 2"},
      {std::string("[]\0x", 4), "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[3]", "invalid type: integer `3`, expected struct Pair at line 1 column 2"},
      {"[{\"b\":\"q\"}]", "missing field `a` at line 1 column 10"},
      {"[{\"a\":\"x\",\"a\":\"y\"}]", "duplicate field `a` at line 1 column 11"},
      {"[{\"a\":\"x\",\"n\":1,\"count\":2}]", "duplicate field `n` at line 1 column 17"},
      {"[{\"a\":1}]", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"[{\"a\":\"x\",\"n\":1.5}]", "invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
      {"[{\"a\":\"x\",\"n\":1e3}]", "invalid type: floating point `1000.0`, expected i64 at line 1 column 15"},
      {"[{\"a\":\"x\",\"n\":9223372036854775808}]",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 15"},
      {"[{\"a\":\"x\",\"n\":\"5\"}]", "invalid type: string \"5\", expected i64 at line 1 column 15"},
      {"[{\"a\":\"x\",\"b\":[]}]", "invalid type: sequence, expected a string at line 1 column 15"},
      {"[[\"x\"]]", "invalid length 1, expected struct Pair with 3 elements at line 1 column 6"},
      {"[[\"x\",null,1,2]]", "trailing characters at line 1 column 14"},
      {"[{\"a\":\"\xFF\"}]", "invalid unicode code point or control character in string at line 1 column 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_error(c.body), c.message) << testing::PrintToString(c.body);
  }
}

TEST(RecordReaderTest, SkipsUnknownValuesOfAnyShape) {
  // Nested maps and arrays under unknown keys, including a key "a" inside them, must not fill
  // field a.
  auto pairs = read_list(R"([{"x":{"y":[1,{"z":null}],"a":5},"a":"ok","w":[[]]}])", kPair);
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(pairs->at(0).a, "ok");
}

TEST(RecordReaderTest, RefusesHostileNestingWithoutRecursion) {
  // A million open brackets would overflow a recursive parser's stack.
  const std::string deep = "[{\"x\":" + std::string(1'000'000, '[');
  const std::string message = list_error(deep);
  // Only the prefix is compared, since rfind at position 0 returns 0 only for a prefix; the exact
  // column is left unchecked.
  EXPECT_EQ(message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << message;
  // 100 brackets plus the list and the record stay within kMaxDepth of 128.
  const std::string fine = "[{\"a\":\"x\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}]";
  EXPECT_EQ(list_error(fine), "ok");
}

TEST(RecordReaderTest, ReadOneWantsExactlyOneRecord) {
  // White space around the single record is accepted.
  auto one = read_one(" {\"a\":\"x\"}\r\n\t", kPair);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->a, "x");
  // With the one-record shape an array is read as the array form of a Pair, so [] fails on its
  // length, not its shape.
  auto list = read_one("[]", kPair);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid length 0, expected struct Pair with 3 elements at line 1 column 2");
  // A second top-level value after the record is refused at its first byte, offset 9.
  auto two = read_one("{\"a\":\"x\"}{}", kPair);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "trailing characters at line 1 column 10");
}

}  // namespace
}  // namespace plenda::json

namespace plenda::json {
namespace {

// Inputs that end inside a multi-byte character or an escape: the reader
// must not look past the end (the fuzzer found the first one).
TEST(RecordReaderTest, InputCutInsideACharacterOrAnEscape) {
  // Each body ends partway through a UTF-8 sequence or an escape; each must fail, with the NUL
  // padding in read_records keeping the reader inside its buffer.
  for (const char* body : {"[{\"a\":\"\xF0", "[{\"a\":\"\xE2\x82", "[{\"a\":\"\\", "[{\"a\":\"\\u12", "\xF4"}) {
    EXPECT_NE(list_error(body), "ok") << testing::PrintToString(std::string(body));
  }
}

}  // namespace
}  // namespace plenda::json
