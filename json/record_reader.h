// Strict, typed reading of flat JSON records over RapidJSON's SAX reader.
//
// A record type is described by a table of fields (text, optional text or
// signed 64-bit integer), each bound to a member of a plain struct. The
// reader accepts a record as a JSON object (unknown keys skipped whatever
// their value, duplicates and missing required keys rejected) or as an array
// of its values in field order. A body yields all of its records or an error
// whose message names the problem and ends with " at line L column C".
//
// Parsing is iterative, so no nesting can overflow the stack; nesting deeper
// than kMaxDepth is still refused, so that hostile input costs bounded memory.

#ifndef PLENDA_JSON_RECORD_READER_H_
#define PLENDA_JSON_RECORD_READER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace plenda::json {

inline constexpr int kMaxDepth = 128;

enum class FieldKind { kText, kOptionalText, kInt64 };

// One JSON key and the field it fills; several keys may fill one field.
struct KeyName {
  std::string_view key;
  std::size_t field;
};

// What the type-erased reader knows of a record type.
struct RecordLayout {
  std::string_view struct_name;         // "Document": "expected struct Document"
  std::span<const std::string_view> field_names;
  std::span<const FieldKind> kinds;
  std::span<const KeyName> keys;
  std::size_t min_array_length;         // trailing fields with a default may be left off
};

// Receives the values of one record at a time.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void begin_record() = 0;
  virtual void set_text(std::size_t field, std::string_view value) = 0;
  virtual void set_int(std::size_t field, std::int64_t value) = 0;
  virtual void end_record() = 0;
};

enum class Shape { kOne, kList };

// Reads `body` as one record or as an array of records.
Result<void> read_records(std::string_view body, Shape shape, const RecordLayout& layout,
                          RecordSink& sink);

// A record type bound to the members of T. Text fields are required;
// optional text is absent when the key is missing or null; an integer field
// is 0 when missing.
template <typename T>
struct Field {
  std::string_view name;
  std::variant<std::string T::*, std::optional<std::string> T::*, std::int64_t T::*> member;
};

template <typename T, std::size_t kFields>
class RecordType {
 public:
  static constexpr std::size_t kMaxAliases = 4;

  // `aliases` are further keys that fill one of the fields.
  constexpr RecordType(std::string_view struct_name, const Field<T> (&fields)[kFields],
                       std::initializer_list<KeyName> aliases = {})
      : struct_name_(struct_name), key_count_(kFields + aliases.size()) {
    for (std::size_t i = 0; i < kFields; ++i) {
      fields_[i] = fields[i];
      names_[i] = fields[i].name;
      kinds_[i] = static_cast<FieldKind>(fields[i].member.index());
      keys_[i] = {fields[i].name, i};
    }
    std::size_t k = kFields;
    for (const KeyName& alias : aliases) keys_[k++] = alias;
    // In the array form every field up to the last one without a default
    // must be present; optional text counts, as null stands for no value.
    min_array_length_ = kFields;
    while (min_array_length_ > 0 && kinds_[min_array_length_ - 1] == FieldKind::kInt64) {
      --min_array_length_;
    }
  }

  RecordLayout layout() const {
    return {struct_name_, names_, kinds_, std::span<const KeyName>(keys_, key_count_),
            min_array_length_};
  }
  const Field<T>& field(std::size_t i) const { return fields_[i]; }

 private:
  std::string_view struct_name_;
  Field<T> fields_[kFields]{};
  std::string_view names_[kFields]{};
  FieldKind kinds_[kFields]{};
  KeyName keys_[kFields + kMaxAliases]{};
  std::size_t key_count_ = 0;
  std::size_t min_array_length_ = 0;
};


namespace internal {

template <typename T, typename Type>
class MemberSink final : public RecordSink {
 public:
  MemberSink(const Type& type, std::vector<T>& out) : type_(type), out_(out) {}
  void begin_record() override { out_.emplace_back(); }
  void set_text(std::size_t field, std::string_view value) override {
    T& record = out_.back();
    std::visit(
        [&](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::int64_t T::*>) {
            (record.*member) = std::string(value);
          }
        },
        type_.field(field).member);
  }
  void set_int(std::size_t field, std::int64_t value) override {
    out_.back().*std::get<std::int64_t T::*>(type_.field(field).member) = value;
  }
  void end_record() override {}

 private:
  const Type& type_;
  std::vector<T>& out_;
};

}  // namespace internal

// Reads a whole page: a JSON array of records.
template <typename T, std::size_t F>
Result<std::vector<T>> read_list(std::string_view body, const RecordType<T, F>& type) {
  std::vector<T> out;
  internal::MemberSink<T, RecordType<T, F>> sink(type, out);
  if (auto done = read_records(body, Shape::kList, type.layout(), sink); !done) {
    return fail(std::move(done.error()));
  }
  return out;
}

// Reads exactly one record.
template <typename T, std::size_t F>
Result<T> read_one(std::string_view body, const RecordType<T, F>& type) {
  std::vector<T> out;
  internal::MemberSink<T, RecordType<T, F>> sink(type, out);
  if (auto done = read_records(body, Shape::kOne, type.layout(), sink); !done) {
    return fail(std::move(done.error()));
  }
  return std::move(out.front());
}

}  // namespace plenda::json

#endif  // PLENDA_JSON_RECORD_READER_H_
