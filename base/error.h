// Error values: a message and an ordered chain of causes.
//
// Every fallible operation returns Result<T>; nothing is thrown across an
// interface. An Error is built from a message of the system's own, or by
// wrapping a lower-level failure, which then becomes the first cause.

#ifndef PLENDA_BASE_ERROR_H_
#define PLENDA_BASE_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace plenda {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // An operating-system error: "{system text} (os error {code})".
  static Error os(int code, std::string_view system_text);

  // A failed Windows-style call: "{system text} (0x800700B7)", or the code
  // alone when the system has no text for it.
  static Error hresult(std::int32_t hr, std::string_view system_text);

  // Returns an error whose message is `message` and whose first cause is
  // this error (its own causes follow in order).
  Error wrap(std::string message) const&;
  Error wrap(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The multi-line report printed after "ERR: ".
  std::string report() const;
  // The message followed by every cause, joined by ": ".
  std::string one_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for the failing side of a Result.
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// "0x" and eight upper-case hexadecimal digits.
std::string hresult_hex(std::int32_t hr);

// The record form of a platform error:
//   Error { code: HRESULT(0x800700B7), message: "…" }
std::string hresult_record(std::int32_t hr, std::string_view system_text);

}  // namespace plenda

#endif  // PLENDA_BASE_ERROR_H_
