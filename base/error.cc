/*
 * Builds and prints Error values. The os and hresult factories put the code after the system text,
 * and wrap moves the current message to the front of the cause list. report and one_line render
 * the message with its causes as several lines or as one. hresult_hex and hresult_record format
 * the code, for messages and for a quoted record.
 */
#include "base/error.h"

#include <cstdio>

namespace plenda {

namespace {

// Appends `text`, putting `indent` after every line break inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

Error Error::os(int code, std::string_view system_text) {
  return Error(std::string(system_text) + " (os error " + std::to_string(code) + ")");
}

Error Error::hresult(std::int32_t hr, std::string_view system_text) {
  if (system_text.empty()) return Error(hresult_hex(hr));
  return Error(std::string(system_text) + " (" + hresult_hex(hr) + ")");
}

Error Error::wrap(std::string message) const& {
  Error copy = *this;
  return std::move(copy).wrap(std::move(message));
}

// Moves the old message and causes into the new chain, which leaves this error emptied; the const&
// overload copies first so that its original stays intact.
Error Error::wrap(std::string message) && {
  std::vector<std::string> chain;
  chain.reserve(causes_.size() + 1);
  chain.push_back(std::move(message_));
  for (auto& cause : causes_) chain.push_back(std::move(cause));
  return Error(std::move(message), std::move(chain));
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // With more than one cause, each index is right-aligned in five columns before ": ", seven
  // columns in all, and the seven-space continuation indent matches that width; for example, index
  // 10 prints as "   10: ".
  const bool numbered = causes_.size() > 1;
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += '\n';
    if (numbered) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%5zu: ", i);
      out += prefix;
      append_indented(out, causes_[i], "       ");
    } else {
      out += "    ";
      append_indented(out, causes_[i], "    ");
    }
  }
  return out;
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string hresult_hex(std::int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string hresult_record(std::int32_t hr, std::string_view system_text) {
  std::string out = "Error { code: HRESULT(" + hresult_hex(hr) + "), message: \"";
  for (char c : system_text) {
    // Quoted as a debug string, so the record stays on one line.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\" }";
  return out;
}

}  // namespace plenda
