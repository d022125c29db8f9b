// The register and unregister commands: the sync root's registration, the
// registry entries of the navigation pane, and the desktop bookmark.

#ifndef PLENDA_SYNC_SHELL_SHELL_H_
#define PLENDA_SYNC_SHELL_SHELL_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/registry.h"

namespace plenda {

inline constexpr const char* kNavigationPaneClsid = "{0B730A89-5B32-4C7E-9A1F-7E4D6C2B8F30}";
inline constexpr const char* kDelegateFolderClsid = "{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";

Result<void> register_command();
Result<void> unregister_command();

// Deletes every navigation-pane entry of the current user whose default
// value is exactly "Plenda", but the one named `keep`. Never fails.
void purge_stale_nav_entries(Registry& registry, const std::optional<std::string>& keep);

}  // namespace plenda

#endif  // PLENDA_SYNC_SHELL_SHELL_H_
