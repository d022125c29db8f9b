#include <windows.h>
#include <shellapi.h>

#include "platform/desktop.h"
#include "platform/windows/shell_launch.h"
#include "platform/windows/wide.h"

namespace plenda {

// Explorer shows the navigation-pane entry that register writes; there is
// no bookmark to keep beside it.
Result<void> add_folder_bookmark(const std::string&, const std::string&) { return {}; }
Result<void> remove_folder_bookmark(const std::string&) { return {}; }

namespace windows {

void open_in_explorer(const std::string& folder) {
  // CreateProcessW may write into the command line it is given.
  std::wstring command = L"explorer.exe \"" + to_wide(folder) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

Result<void> run_elevated(const std::string& program, const std::string& argument) {
  const HINSTANCE result = ShellExecuteW(nullptr, L"runas", to_wide(program).c_str(), to_wide(argument).c_str(),
                                         nullptr, SW_HIDE);
  // Not a real handle: a number above 32 for success, an error code otherwise.
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code > 32) return {};
  return fail("ShellExecute runas a échoué (code " + std::to_string(code) + ")");
}

}  // namespace windows

}  // namespace plenda
