// What the desktop shows of the sync root beside the files themselves.

#ifndef PLENDA_PLATFORM_DESKTOP_H_
#define PLENDA_PLATFORM_DESKTOP_H_

#include <string>

#include "base/error.h"

namespace plenda {

// The user's identity as a SID string: the real one on Windows; on Linux the
// well-known mapping of Unix users, "S-1-22-1-" and the uid.
Result<std::string> current_user_sid();

// A folder shown in the file manager's sidebar under `label`, added once.
// Windows shows the navigation-pane entry instead and needs nothing here.
Result<void> add_folder_bookmark(const std::string& folder, const std::string& label);
// Removes it; nothing when absent.
Result<void> remove_folder_bookmark(const std::string& folder);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_DESKTOP_H_
