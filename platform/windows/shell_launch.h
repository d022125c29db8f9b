// Programs the tray starts through the Windows shell, not waited for.

#ifndef PLENDA_PLATFORM_WINDOWS_SHELL_LAUNCH_H_
#define PLENDA_PLATFORM_WINDOWS_SHELL_LAUNCH_H_

#include <string>

#include "base/error.h"

namespace plenda::windows {

// Starts "explorer.exe" on `folder`; a failure to start is ignored.
void open_in_explorer(const std::string& folder);

// Starts `program argument` with administrator rights through the "runas"
// verb, hidden. The user may decline the prompt: ShellExecuteW then returns
// 32 or less, reported as "ShellExecute runas a échoué (code {value})".
Result<void> run_elevated(const std::string& program, const std::string& argument);

}  // namespace plenda::windows

#endif  // PLENDA_PLATFORM_WINDOWS_SHELL_LAUNCH_H_
