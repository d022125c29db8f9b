/*
 * Adds and removes "Plenda" in the file manager's navigation pane, with the sync root kept in the
 * platform's registry and cloud-files API. Registration acts for the requesting user, makes the
 * root folder, registers it with the cloud-files API, then clears older same-named CLSID entries
 * and writes a fixed list of rows before adding a folder bookmark. Unregistration undoes each part
 * and ignores every failure after acting for the user.
 */
#include "sync/shell/shell.h"

#include <filesystem>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/cloud_files.h"
#include "platform/desktop.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/words.h"
#include "profile/profile.h"
#include "sync/shell/registration.h"

namespace plenda {

namespace {

constexpr const char* kClsidRoot = "Software\\Classes\\CLSID";
constexpr const char* kNameSpace = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
constexpr const char* kNewStartPanel =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
constexpr const char* kSyncRootManager = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
constexpr const char* kDisplayName = "Plenda";

// One registry write: the key is always created, and a value is set only when name holds one,
// where the empty name sets the key's default value.
struct Row {
  Hive hive;
  std::string key;
  std::optional<std::string> name;  // nothing: the key alone
  RegValue value;
};

// The entries that put "Plenda" in the navigation pane, in the order written.
std::vector<Row> registry_rows(const std::string& sid, const std::string& path, const std::string& icon,
                               const std::string& shell) {
  // The key name joins the user's SID between "Plenda!" and "!HQ", which is the prefix that
  // unregister_command matches when it deletes these keys.
  const std::string r = std::string(kSyncRootManager) + "\\Plenda!" + sid + "!HQ";
  const std::string c = std::string(kClsidRoot) + "\\" + kNavigationPaneClsid;
  const std::string n = std::string(kNameSpace) + "\\" + kNavigationPaneClsid;
  const Hive hklm = Hive::kLocalMachine, hkcu = Hive::kCurrentUser;
  // The first row is the HKLM key alone, which is why register_command treats a failure at index 0
  // as missing administrator rights.
  return {
      {hklm, r, std::nullopt, {}},
      {hklm, r, "NamespaceCLSID", reg_sz(kNavigationPaneClsid)},
      {hklm, r, "DisplayNameResource", reg_sz(kDisplayName)},
      {hklm, r, "IconResource", reg_sz(icon)},
      {hklm, r, "Flags", reg_dword(0x22)},
      {hklm, r + "\\UserSyncRoots", sid, reg_sz(path)},
      {hkcu, c, "", reg_sz(kDisplayName)},
      {hkcu, c, "System.IsPinnedToNameSpaceTree", reg_dword(1)},
      {hkcu, c, "SortOrderIndex", reg_dword(0x42)},
      {hkcu, c + "\\DefaultIcon", "", reg_sz(icon)},
      {hkcu, c + "\\InProcServer32", "", reg_sz(shell)},
      {hkcu, c + "\\Instance", "CLSID", reg_sz(kDelegateFolderClsid)},
      {hkcu, c + "\\Instance\\InitPropertyBag", "Attributes", reg_dword(0x11)},
      {hkcu, c + "\\Instance\\InitPropertyBag", "TargetFolderPath", reg_sz(path)},
      {hkcu, c + "\\ShellFolder", "Attributes", reg_dword(0xF080004D)},
      {hkcu, c + "\\ShellFolder", "FolderValueFlags", reg_dword(0x28)},
      {hkcu, n, "", reg_sz(kDisplayName)},
      {hkcu, std::string(kNewStartPanel), kNavigationPaneClsid, reg_dword(1)},
  };
}

// Each key is created (or opened) just before its values are set.
Result<void> write_row(Registry& registry, const Row& row) {
  // A failed create returns its error as it is, and a row with no name ends once its key exists.
  if (auto created = registry.create_key(row.hive, row.key); !created) return created;
  if (!row.name) return {};
  return registry.set_value(row.hive, row.key, *row.name, row.value);
}

}  // namespace

// Walks the current user's CLSID keys and deletes each one whose default value is the REG_SZ text
// "Plenda", together with its NameSpace key and NewStartPanel value. A keep value not 38
// characters long spares nothing.
void purge_stale_nav_entries(Registry& registry, const std::optional<std::string>& keep) {
  auto names = registry.subkey_names(Hive::kCurrentUser, kClsidRoot);
  // If the CLSID keys cannot be listed, nothing is purged and no error is reported.
  if (!names) return;
  for (const std::string& name : *names) {
    if (keep && name.size() == 38 && name == *keep) continue;
    auto value = registry.read_value(Hive::kCurrentUser, std::string(kClsidRoot) + "\\" + name, "");
    // A failed read, a missing value, a different type or other text all leave the key alone, so
    // entries of other programs are not touched.
    if (!value || !*value || (*value)->type != REG_SZ || (*value)->text != kDisplayName) continue;
    // Each removal is tried on its own; failures are ignored.
    (void)registry.delete_tree(Hive::kCurrentUser, std::string(kClsidRoot) + "\\" + name);
    (void)registry.delete_tree(Hive::kCurrentUser, std::string(kNameSpace) + "\\" + name);
    (void)registry.delete_value(Hive::kCurrentUser, kNewStartPanel, name);
  }
}

Result<void> register_command() {
  if (auto acting = act_for_requesting_user(); !acting) return acting;
  const std::string path = sync_root_path();
  std::error_code ignored;
  // A failure to create the folder is not reported at this step.
  std::filesystem::create_directories(path, ignored);

  std::unique_ptr<CloudFiles> platform = make_cloud_files();
  if (const HRESULT hr = register_sync_root(*platform, path); hresult_failed(hr)) {
    // Without the API there is nothing for the navigation pane to show.
    if (hr == kCloudFilesUnavailable) return fail(platform_error(*platform, hr));
    // Any other failure, such as a root that is already registered, is logged and registration
    // goes on.
    err_line("(sync root déjà actif, on continue: " + platform_error_record(*platform, hr) + ")");
  }
  auto sid = current_user_sid();
  if (!sid) return fail(std::move(sid.error()));
  // Falls back to C:\Windows when SystemRoot is unset.
  const std::string system_root = env_text("SystemRoot").value_or("C:\\Windows");
  const std::string icon = system_root + "\\system32\\imageres.dll,-1043";
  const std::string shell = system_root + "\\system32\\shell32.dll";

  std::unique_ptr<Registry> registry = make_registry();
  // Older entries are cleared before writing, and the current CLSID is kept, so its rows are
  // rewritten in place and no second "Plenda" appears.
  purge_stale_nav_entries(*registry, std::string(kNavigationPaneClsid));
  const std::vector<Row> rows = registry_rows(*sid, path, icon, shell);
  // Rows are written in order and writing stops at the first failure, leaving the rows before it
  // in place.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto written = write_row(*registry, rows[i]);
    if (written) continue;
    if (i == 0) {
      return fail(std::move(written.error()).wrap("écriture HKLM SyncRootManager — relancez « register » en administrateur"));
    }
    return fail(std::move(written.error()));
  }
  // What the navigation pane is to Explorer, the bookmark is to a Linux file manager.
  if (auto bookmarked = add_folder_bookmark(path, kDisplayName); !bookmarked) return bookmarked;

  out_line("OK: « Plenda » enregistré dans le volet de navigation -> " + path);
  out_line(kPlatformWords.register_hint);
  return {};
}

Result<void> unregister_command() {
  if (auto acting = act_for_requesting_user(); !acting) return acting;
  const std::string path = sync_root_path();
  std::unique_ptr<Registry> registry = make_registry();
  // Passing no keep value removes every "Plenda" entry, the current CLSID included.
  purge_stale_nav_entries(*registry, std::nullopt);
  if (auto names = registry->subkey_names(Hive::kLocalMachine, kSyncRootManager)) {
    for (const std::string& name : *names) {
      // The prefix match removes the SyncRootManager keys of every user's SID, not only the
      // current one.
      if (name.size() >= 7 && name.compare(0, 7, "Plenda!") == 0) {
        (void)registry->delete_tree(Hive::kLocalMachine, std::string(kSyncRootManager) + "\\" + name);
      }
    }
  }
  std::unique_ptr<CloudFiles> platform = make_cloud_files();
  const std::u16string wide = utf8_to_utf16(path);
  (void)platform->CfUnregisterSyncRoot(wide.c_str());
  (void)remove_folder_bookmark(path);
  out_line("OK: « Plenda » retiré du volet de navigation.");
  return {};
}

}  // namespace plenda
