// UTF-8 text to the UTF-16 strings of the Win32 API and back.

#ifndef PLENDA_PLATFORM_WINDOWS_WIDE_H_
#define PLENDA_PLATFORM_WINDOWS_WIDE_H_

#include <optional>
#include <string>
#include <string_view>

namespace plenda::windows {

std::wstring to_wide(std::string_view text);

// Nothing when `text` holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> from_wide(std::wstring_view text);

// Unpaired surrogates become U+FFFD.
std::string from_wide_lossy(std::wstring_view text);

}  // namespace plenda::windows

#endif  // PLENDA_PLATFORM_WINDOWS_WIDE_H_
