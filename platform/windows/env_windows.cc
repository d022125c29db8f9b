#include <windows.h>
#include <shellapi.h>

#include "platform/env.h"
#include "platform/user_dirs.h"
#include "platform/windows/wide.h"

namespace plenda {

// The process environment in UTF-16, as Windows keeps it: getenv would see
// it through the ANSI code page and lose every other character.
std::optional<std::string> env_text(const char* name) {
  const std::wstring wide_name = windows::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is also the length of a value that is set but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::from_wide(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(windows::from_wide_lossy(wide[i]));
  LocalFree(wide);
  return arguments;
}

char path_separator() { return '\\'; }

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out.append(right);
  return out;
}

std::string local_app_data_dir() { return env_text("LOCALAPPDATA").value_or("."); }

std::string user_profile_dir() { return env_text("USERPROFILE").value_or("."); }

// Roaming application data, where Windows keeps per-user configuration.
std::string user_config_dir() { return env_text("APPDATA").value_or("."); }

}  // namespace plenda
