#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/desktop.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace plenda {

// The SID of the process token's user, in its string form (S-1-5-21-…).
Result<std::string> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(windows::windows_call_error(GetLastError()));
  }
  // The first call only learns the size; it fails with ERROR_INSUFFICIENT_BUFFER.
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size, 0);
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) return fail(windows::windows_call_error(error));

  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return fail(windows::windows_call_error(GetLastError()));
  std::string sid = windows::from_wide_lossy(text);
  LocalFree(text);
  return sid;
}

}  // namespace plenda
