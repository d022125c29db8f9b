/*
 * Turns Win32 error codes into Error values carrying the system's own message text, read through
 * FormatMessageW with a system-allocated buffer and converted from UTF-16.
 */
#include "platform/windows/system_error.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace plenda::windows {

std::string system_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When FormatMessageW fails, text stays null and the message is empty.
  std::wstring message(text != nullptr ? text : L"", text != nullptr ? n : 0);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return from_wide_lossy(message);
}

Error windows_call_error(std::uint32_t code) {
  const HRESULT hr = HRESULT_FROM_WIN32(code);
  // The HRESULT, not the raw Win32 code, is both looked up and stored.
  return Error::hresult(static_cast<std::int32_t>(hr), system_message(static_cast<std::uint32_t>(hr)));
}

}  // namespace plenda::windows
