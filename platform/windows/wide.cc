/*
 * Converts between UTF-8 and the wchar_t strings of the Win32 API through the shared UTF-8/UTF-16
 * routines, treating wchar_t units as char16_t units, since both are UTF-16 on Windows.
 */
#include "platform/windows/wide.h"

#include "base/utf8.h"

namespace plenda::windows {

namespace {

// wchar_t is UTF-16 on Windows: the same units as char16_t.
std::u16string_view as_u16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace

std::wstring to_wide(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  return {reinterpret_cast<const wchar_t*>(wide.data()), wide.size()};
}

std::optional<std::string> from_wide(std::wstring_view text) {
  std::string out;
  if (!utf16_to_utf8(as_u16(text), out)) return std::nullopt;
  return out;
}

std::string from_wide_lossy(std::wstring_view text) {
  std::u16string units(as_u16(text));
  // Walks a copy of the units: a high surrogate followed by a low one is kept and both are
  // skipped, while any other surrogate becomes U+FFFD before conversion; for example D800 0041
  // becomes FFFD 0041.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool paired = high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (paired) {
      ++i;
    } else if (high || low) {
      units[i] = u'\uFFFD';
    }
  }
  std::string out;
  utf16_to_utf8(units, out);
  return out;
}

}  // namespace plenda::windows
