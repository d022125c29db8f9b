/*
 * Reads JSON records by running RapidJSON's iterative, in-place SAX reader with a Handler that
 * tracks where it stands: top level, inside the list, inside an object or array record, or done.
 * The Handler hands each accepted scalar to the RecordSink by field index. read_records copies the
 * body into a NUL-padded buffer, runs the reader, and turns either the handler's own refusal or
 * the reader's syntax error code into a message ending in a 1-based line and column. The Handler
 * notes the byte offset of each token it sees, so a refusal can point at it. Scalar carries one
 * delivered value and knows how to name it in a message.
 */
#include "json/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

namespace plenda::json {

namespace {

// Describes an unexpected value the way the error messages name it.
std::string describe_string(std::string_view s) {
  // Quotes and backslashes get a backslash in front, so the string a"b is named string "a\"b";
  // every other byte passes unchanged.
  std::string out = "string \"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string describe_double(double d) {
  char text[64];
  // std::to_chars without a format writes the shortest text that reads back as d; if it fails, the
  // number shows as empty.
  auto [end, ec] = std::to_chars(text, text + sizeof text, d);
  std::string out(text, ec == std::errc() ? end : text);
  // Keeps integral doubles recognisable as floating point: 1e3 prints as 1000 and becomes 1000.0,
  // while 1.5 already has its point; infinities and NaN stay as to_chars writes them.
  if (std::isfinite(d) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return "floating point `" + out + "`";
}

std::string expected_name(FieldKind kind) {
  // Both text kinds are named "a string", since optional text also wants a string whenever it is
  // not null.
  return kind == FieldKind::kInt64 ? "i64" : "a string";
}

// One scalar as the reader delivers it.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kBigUint, kDouble, kString };
  explicit Scalar(Kind k) : kind(k) {}

  Kind kind;
  // Only the member matching kind is set. text views bytes of the local buffer of read_records, so
  // it lasts only for that call.
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  bool bool_value = false;
  std::string_view text;

  std::string describe() const {
    switch (kind) {
      case kNull: return "null";
      case kBool: return bool_value ? "boolean `true`" : "boolean `false`";
      case kInt: return "integer `" + std::to_string(int_value) + "`";
      case kBigUint: return "integer `" + std::to_string(uint_value) + "`";
      case kDouble: return describe_double(double_value);
      case kString: return describe_string(text);
    }
    return {};
  }
};

// The SAX handler: a small state machine over the events of one body.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  Handler(Shape shape, const RecordLayout& layout, RecordSink& sink,
          rapidjson::InsituStringStream& stream)
      : shape_(shape), layout_(layout), sink_(sink), stream_(stream) {}

  const std::string& error() const { return error_; }
  // Offset of the first byte of the token that the handler refused.
  std::size_t error_offset() const { return token_start_; }

  // The reader has taken a literal from the stream before it calls these;
  // strings, numbers and brackets are still at their first byte (strings and
  // numbers are read from a local copy of the stream).
  bool Null() {
    token_start_ = stream_.Tell() - 4;
    return scalar(Scalar(Scalar::kNull));
  }
  bool Bool(bool b) {
    // The literal is already consumed, so step back over its length: 4 bytes for true, 5 for
    // false.
    token_start_ = stream_.Tell() - (b ? 4 : 5);
    Scalar s(Scalar::kBool);
    s.bool_value = b;
    return scalar(s);
  }
  // Both fit in int64_t, so every integer up to INT64_MAX arrives as kInt.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(std::int64_t i) {
    token_start_ = stream_.Tell();
    Scalar s(Scalar::kInt);
    s.int_value = i;
    return scalar(s);
  }
  bool Uint64(std::uint64_t u) {
    // Above INT64_MAX, e.g. 9223372036854775808, the value is kept as kBigUint, so assign refuses
    // it as an invalid value rather than an invalid type.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Int64(static_cast<std::int64_t>(u));
    }
    token_start_ = stream_.Tell();
    Scalar s(Scalar::kBigUint);
    s.uint_value = u;
    return scalar(s);
  }
  bool Double(double d) {
    token_start_ = stream_.Tell();
    Scalar s(Scalar::kDouble);
    s.double_value = d;
    return scalar(s);
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    token_start_ = stream_.Tell();
    Scalar s(Scalar::kString);
    s.text = std::string_view(str, length);
    return scalar(s);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    // Keys inside a value being skipped leave field_ untouched; it stays kSkipValue from the key
    // that started the skip.
    if (skip_depth_ > 0) return true;
    token_start_ = stream_.Tell();
    const std::string_view key(str, length);
    // Aliases carry the field index of their target, so the seen_ bit catches a repeat under any
    // of its keys: "n" then "count" both fill field 2, and the second is refused as duplicate `n`.
    for (const KeyName& k : layout_.keys) {
      if (k.key != key) continue;
      if (seen_ & (1u << k.field)) {
        return fail("duplicate field `" + std::string(layout_.field_names[k.field]) + "`");
      }
      field_ = k.field;
      return true;
    }
    // Unknown key: the next value, scalar or container, is ignored.
    field_ = kSkipValue;
    return true;
  }
  bool StartObject() { return start(true); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(false); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  static constexpr std::size_t kSkipValue = static_cast<std::size_t>(-1);
  enum class State { kTop, kList, kObjectRecord, kArrayRecord, kDone };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool invalid_type(const std::string& found, const std::string& expected) {
    return fail("invalid type: " + found + ", expected " + expected);
  }
  std::string expected_record() const { return "struct " + std::string(layout_.struct_name); }

  bool scalar(const Scalar& s) {
    // Scalars anywhere inside a skipped container are dropped unread.
    if (skip_depth_ > 0) return true;
    switch (state_) {
      case State::kTop:
        return invalid_type(s.describe(),
                            shape_ == Shape::kList ? "a sequence" : expected_record());
      case State::kList:
        return invalid_type(s.describe(), expected_record());
      case State::kObjectRecord:
        if (field_ == kSkipValue) return true;
        return assign(field_, s);
      case State::kArrayRecord:
        // Array records fill fields in order; one value too many, such as the fourth of
        // ["x",null,1,2] for a three-field type, is refused as trailing characters.
        if (array_index_ >= layout_.field_names.size()) return fail("trailing characters");
        return assign(array_index_++, s);
      case State::kDone:
        break;
    }
    return fail("trailing characters");
  }

  bool assign(std::size_t field, const Scalar& s) {
    const FieldKind kind = layout_.kinds[field];
    // The bit is set before the kind check: a mismatch aborts the parse anyway, and a null
    // optional still counts as seen, so a later duplicate key is refused.
    seen_ |= 1u << field;
    switch (kind) {
      case FieldKind::kOptionalText:
        // Null leaves optional text unset; null for kText or kInt64 falls through to the type
        // errors below.
        if (s.kind == Scalar::kNull) return true;
        [[fallthrough]];
      case FieldKind::kText:
        if (s.kind != Scalar::kString) return invalid_type(s.describe(), expected_name(kind));
        sink_.set_text(field, s.text);
        return true;
      case FieldKind::kInt64:
        if (s.kind == Scalar::kBigUint) {
          return fail("invalid value: " + s.describe() + ", expected i64");
        }
        if (s.kind != Scalar::kInt) return invalid_type(s.describe(), "i64");
        sink_.set_int(field, s.int_value);
        return true;
    }
    return true;
  }

  bool start(bool object) {
    token_start_ = stream_.Tell();
    // depth_ rises before the skip check, so nesting inside an ignored value is bounded too; the
    // 129th container open at once fails.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const char* found = object ? "map" : "sequence";
    switch (state_) {
      case State::kTop:
        if (shape_ == Shape::kList) {
          if (object) return invalid_type(found, "a sequence");
          state_ = State::kList;
          return true;
        }
        return begin_record(object);
      case State::kList:
        return begin_record(object);
      case State::kObjectRecord:
        if (field_ == kSkipValue) {
          // The container that starts the skipped value counts as 1; its matching end brings
          // skip_depth_ back to 0 and leaves the record state as it was.
          skip_depth_ = 1;
          return true;
        }
        // A container given for a known field is always refused, named by that field's kind.
        return invalid_type(found, expected_name(layout_.kinds[field_]));
      case State::kArrayRecord:
        if (array_index_ >= layout_.field_names.size()) return fail("trailing characters");
        return invalid_type(found, expected_name(layout_.kinds[array_index_]));
      case State::kDone:
        break;
    }
    return fail("trailing characters");
  }

  bool begin_record(bool object) {
    state_ = object ? State::kObjectRecord : State::kArrayRecord;
    // Resetting per-record state makes each list element checked on its own: seen_ for duplicates
    // and missing fields, array_index_ for position.
    seen_ = 0;
    array_index_ = 0;
    field_ = kSkipValue;
    sink_.begin_record();
    return true;
  }

  bool end() {
    token_start_ = stream_.Tell();
    // depth_ drops on every close, skipped or not, mirroring start.
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (state_) {
      case State::kObjectRecord:
        // Only kText fields are required; optional text and integers may be missing and keep
        // whatever begin_record left.
        for (std::size_t i = 0; i < layout_.field_names.size(); ++i) {
          if (layout_.kinds[i] == FieldKind::kText && !(seen_ & (1u << i))) {
            return fail("missing field `" + std::string(layout_.field_names[i]) + "`");
          }
        }
        return end_record();
      case State::kArrayRecord:
        // For fields text, optional text, int64 the minimum is 2, so ["x"] fails with length 1
        // while ["w",null] passes; the message still gives the full field count.
        if (array_index_ < layout_.min_array_length) {
          return fail("invalid length " + std::to_string(array_index_) + ", expected " +
                      expected_record() + " with " +
                      std::to_string(layout_.field_names.size()) + " elements");
        }
        return end_record();
      case State::kList:
        // Closes the outer array of a list; any later value meets kDone and is refused as trailing
        // characters.
        state_ = State::kDone;
        return true;
      default:
        return true;
    }
  }

  bool end_record() {
    sink_.end_record();
    // The one-record shape moves to kDone so a second value is refused; the list shape waits for
    // the next element or the closing bracket.
    state_ = shape_ == Shape::kList ? State::kList : State::kDone;
    return true;
  }

  Shape shape_;
  const RecordLayout& layout_;
  RecordSink& sink_;
  rapidjson::InsituStringStream& stream_;
  std::size_t token_start_ = 0;
  State state_ = State::kTop;
  std::size_t field_ = kSkipValue;
  std::size_t array_index_ = 0;
  // Bit i is set once field i has been given a value in the current record.
  std::uint32_t seen_ = 0;
  int depth_ = 0;
  // Containers open inside an ignored value; while positive, events only update depth.
  int skip_depth_ = 0;
  std::string error_;
};

std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end) {
  using namespace rapidjson;
  // At end of input the code only tells what was unfinished, so it maps to the EOF message of the
  // enclosing construct: [{"a":"x" reports EOF while parsing an object.
  if (at_end) {
    switch (code) {
      case kParseErrorObjectMissName:
      case kParseErrorObjectMissColon:
      case kParseErrorObjectMissCommaOrCurlyBracket: return "EOF while parsing an object";
      case kParseErrorArrayMissCommaOrSquareBracket: return "EOF while parsing a list";
      case kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
      default: return "EOF while parsing a value";
    }
  }
  switch (code) {
    case kParseErrorDocumentRootNotSingular: return "trailing characters";
    case kParseErrorObjectMissName: return "key must be a string";
    case kParseErrorObjectMissColon: return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid: return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
      return "invalid unicode code point or control character in string";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "invalid number";
    // Any other code, such as a missing value or a bad literal, reads as expected value.
    default: return "expected value";
  }
}

// Line and column (1-based) of the byte at `offset`; with `consumed`, of the
// byte just before it, which is where a value the handler refused ends.
std::string position(std::string_view body, std::size_t offset, bool consumed) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < body.size(); ++i) {
    if (body[i] == '\n') ++line, line_start = i + 1;
  }
  // A token starting at offset 10 on the first line gives column 11; with consumed, the body "["
  // ending at offset 1 gives column 1, and an empty body gives column 0.
  std::size_t column = offset - line_start + (consumed ? 0 : 1);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<void> read_records(std::string_view body, Shape shape, const RecordLayout& layout,
                          RecordSink& sink) {
  constexpr std::size_t kPadding = 8;
  // Parsing in place decodes each string where it stands instead of
  // copying it through the reader's stack: one copy of the body is cheaper.
  // The reader's UTF-8 check takes up to three bytes after a lead byte, even
  // at the end of the input: NUL padding keeps those reads inside the buffer
  // (and NUL is no continuation byte, so such input still fails).
  std::string buffer;
  buffer.reserve(body.size() + kPadding);
  buffer.append(body);
  buffer.append(kPadding, '\0');
  rapidjson::InsituStringStream stream(buffer.data());
  Handler handler(shape, layout, sink, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseInsituFlag;
  // The reader calls the Handler during Parse; a handler returning false stops Parse with
  // kParseErrorTermination.
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result) {
    // The stream reads a NUL byte as the end of input; whatever follows one
    // is still more than white space.
    if (stream.Tell() < body.size()) return fail("trailing characters" + position(body, stream.Tell(), false));
    return {};
  }
  const std::size_t offset = result.Offset();
  if (result.Code() == rapidjson::kParseErrorTermination) {
    // Uses the handler's own message and the offset of the token it refused, such as the key for a
    // duplicate field.
    return fail(handler.error() + position(body, handler.error_offset(), false));
  }
  // An offset at or past the body's length means the input ran out; the column then names the last
  // byte read rather than the next one.
  const bool at_end = offset >= body.size();
  return fail(syntax_message(result.Code(), at_end) + position(body, offset, at_end));
}

}  // namespace plenda::json
