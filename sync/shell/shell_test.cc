// plenda-sync register and unregister, run for real with every location in
// a temporary folder; the hives are read back through the registry store.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"
#include "testing/subprocess.h"

namespace plenda {
namespace {

namespace fs = std::filesystem;
using testing_support::run_process;

// Expected keys, spelled out in full; the CLSID equals kNavigationPaneClsid, the three Explorer
// paths and kClsidKey are read in the current-user hive, and SyncRootManager in the machine hive.
const std::string kClsid = "{0B730A89-5B32-4C7E-9A1F-7E4D6C2B8F30}";
const std::string kClsidKey = "Software\\Classes\\CLSID\\" + kClsid;
const std::string kNameSpace = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
const std::string kNewStartPanel = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
const std::string kManager = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// Each test gets its own folder and environment: every location the commands touch (home, config,
// local app data, system folder) lies under dir_, and SystemRoot and XDG_DATA_HOME are unset so
// their defaults apply.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    // Created before the variables are set, since env_values() builds every path from dir_.
    dir_ = testing_support::fresh_test_dir("shell");
    // The test reads the same hives as the commands it runs.
    for (const auto& [name, value] : env_values()) env_.set(name, value);
  }
  // Removes every hive, bookmark and sync root written under dir_; env_ restores the variables
  // when the fixture is destroyed afterwards.
  void TearDown() override { fs::remove_all(dir_); }

  // Shared by SetUp and every spawned command, so the child and this process agree on every path;
  // a nullopt unsets the variable, in the child through environment_with and here through
  // ScopedEnv::set.
  testing_support::EnvChanges env_values() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"LOCALAPPDATA", (dir_ / "local").string()},
            {"PLENDA_SYSTEM_DIR", (dir_ / "system").string()},
            {"SystemRoot", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  testing_support::ProcessResult run(const std::string& command) const {
    return run_process({PLENDA_SYNC_BIN, command}, env_values());
  }
  // With LOCALAPPDATA set, the commands put the sync root at LOCALAPPDATA/Plenda/HQ;
  // PathsFollowTheEnvironment covers the case where it is unset.
  std::string sync_root() const { return (dir_ / "local" / "Plenda" / "HQ").string(); }
  // The SID as the commands are expected to form it: "S-1-22-1-" followed by the real uid, so uid
  // 1000 gives S-1-22-1-1000.
  std::string sid() const { return "S-1-22-1-" + std::to_string(::getuid()); }
  // Raw hive text for byte-for-byte comparison: "HKCU" selects the per-user file under
  // XDG_CONFIG_HOME, any other name the machine file under PLENDA_SYSTEM_DIR; a missing file reads
  // as "".
  std::string hive_text(const char* file) const {
    auto text = read_whole_file(file == std::string("HKCU") ? (dir_ / "config/plenda/registry/HKCU.reg").string()
                                                            : (dir_ / "system/registry/HKLM.reg").string());
    return text ? *text : "";
  }
  // read_value yields a result holding an optional; .value() unwraps the result, so a read error
  // throws and fails the test, and a missing value stays nullopt.
  std::optional<RegValue> value(Hive hive, const std::string& key, const std::string& name) {
    return registry_->read_value(hive, key, name).value();
  }
  // The GTK bookmarks file under XDG_CONFIG_HOME; "" when absent, so an empty file and no file
  // compare alike.
  std::string bookmarks() const {
    auto text = read_whole_file((dir_ / "config/gtk-3.0/bookmarks").string());
    return text ? *text : "";
  }

  fs::path dir_;
  testing_support::ScopedEnv env_;
  std::unique_ptr<Registry> registry_ = make_registry();
};

// The first register prints one line for the sync root and two for the navigation pane, both
// naming the same sync root, and nothing on standard error.
TEST_F(ShellTest, RegisterWritesEveryRowOnceAndTheBookmark) {
  const auto first = run("register");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "OK: sync root cfapi « Plenda » enregistré -> " + sync_root() + "\n" +
                           "OK: « Plenda » enregistré dans le volet de navigation -> " + sync_root() + "\n" +
                           "    (ouvrez une nouvelle fenêtre du gestionnaire de fichiers si l'entrée n'apparaît pas tout de suite)\n");
  EXPECT_EQ(first.err, "");

  const Hive hklm = Hive::kLocalMachine, hkcu = Hive::kCurrentUser;
  // The sync-root registration key is named Plenda!<SID>!HQ under SyncRootManager, e.g.
  // Plenda!S-1-22-1-1000!HQ for uid 1000.
  const std::string r = kManager + "\\Plenda!" + sid() + "!HQ";
  // With SystemRoot unset the Windows folder defaults to C:\Windows, so both the icon and the
  // in-process server are expected under C:\Windows\system32.
  const std::string icon = "C:\\Windows\\system32\\imageres.dll,-1043";
  EXPECT_EQ(value(hklm, r, "NamespaceCLSID"), reg_sz(kClsid));
  EXPECT_EQ(value(hklm, r, "DisplayNameResource"), reg_sz("Plenda"));
  EXPECT_EQ(value(hklm, r, "IconResource"), reg_sz(icon));
  EXPECT_EQ(value(hklm, r, "Flags"), reg_dword(0x22));
  // UserSyncRoots maps the user's SID to the sync root path, tying the machine-wide registration
  // to this user's folder.
  EXPECT_EQ(value(hklm, r + "\\UserSyncRoots", sid()), reg_sz(sync_root()));
  EXPECT_EQ(value(hkcu, kClsidKey, ""), reg_sz("Plenda"));
  EXPECT_EQ(value(hkcu, kClsidKey, "System.IsPinnedToNameSpaceTree"), reg_dword(1));
  EXPECT_EQ(value(hkcu, kClsidKey, "SortOrderIndex"), reg_dword(0x42));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\DefaultIcon", ""), reg_sz(icon));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\InProcServer32", ""), reg_sz("C:\\Windows\\system32\\shell32.dll"));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\Instance", "CLSID"), reg_sz("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\Instance\\InitPropertyBag", "Attributes"), reg_dword(0x11));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\Instance\\InitPropertyBag", "TargetFolderPath"), reg_sz(sync_root()));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\ShellFolder", "Attributes"), reg_dword(0xF080004D));
  EXPECT_EQ(value(hkcu, kClsidKey + "\\ShellFolder", "FolderValueFlags"), reg_dword(0x28));
  // The pane entry is expected in three places: the CLSID class key, a NameSpace subkey named
  // after the CLSID, and a DWORD 1 named after the CLSID under NewStartPanel.
  EXPECT_EQ(value(hkcu, kNameSpace + "\\" + kClsid, ""), reg_sz("Plenda"));
  EXPECT_EQ(value(hkcu, kNewStartPanel, kClsid), reg_dword(1));
  EXPECT_EQ(bookmarks(), "file://" + sync_root() + " Plenda\n");

  // A second run writes the same content again: nothing duplicated or left over.
  const std::string hkcu_text = hive_text("HKCU"), hklm_text = hive_text("HKLM");
  // Comparing whole hive files catches a duplicated row or a changed key order, not only a wrong
  // value.
  ASSERT_EQ(run("register").exit_status, 0);
  EXPECT_EQ(hive_text("HKCU"), hkcu_text);
  EXPECT_EQ(hive_text("HKLM"), hklm_text);
  EXPECT_EQ(bookmarks(), "file://" + sync_root() + " Plenda\n");
}

// Three foreign CLSIDs named "Plenda", "plenda" and "Plenda " are seeded, each with a class key, a
// NameSpace key and a NewStartPanel value; register must sweep only the exact match.
TEST_F(ShellTest, StaleEntriesOfOtherClsidsAreSweptByExactDisplayName) {
  const Hive hkcu = Hive::kCurrentUser;
  const std::pair<std::string, std::string> entries[] = {
      {"{11111111-1111-1111-1111-111111111111}", "Plenda"},
      {"{22222222-2222-2222-2222-222222222222}", "plenda"},
      {"{33333333-3333-3333-3333-333333333333}", "Plenda "},
  };
  for (const auto& [clsid, name] : entries) {
    ASSERT_TRUE(registry_->create_key(hkcu, "Software\\Classes\\CLSID\\" + clsid));
    ASSERT_TRUE(registry_->set_value(hkcu, "Software\\Classes\\CLSID\\" + clsid, "", reg_sz(name)));
    ASSERT_TRUE(registry_->create_key(hkcu, kNameSpace + "\\" + clsid));
    // Created again on every pass; the assertion expects creating an existing key to succeed.
    ASSERT_TRUE(registry_->create_key(hkcu, kNewStartPanel));
    ASSERT_TRUE(registry_->set_value(hkcu, kNewStartPanel, clsid, reg_dword(1)));
  }
  ASSERT_EQ(run("register").exit_status, 0);
  // The exact match loses all three pieces: class key, NameSpace key and NewStartPanel value.
  EXPECT_FALSE(registry_->key_exists(hkcu, "Software\\Classes\\CLSID\\" + entries[0].first).value());
  EXPECT_FALSE(registry_->key_exists(hkcu, kNameSpace + "\\" + entries[0].first).value());
  EXPECT_EQ(value(hkcu, kNewStartPanel, entries[0].first), std::nullopt);
  // A different case or a trailing space both keep an entry: indexes 1 and 2 keep their class key
  // and NewStartPanel value.
  for (int i : {1, 2}) {
    EXPECT_TRUE(registry_->key_exists(hkcu, "Software\\Classes\\CLSID\\" + entries[i].first).value());
    EXPECT_EQ(value(hkcu, kNewStartPanel, entries[i].first), reg_dword(1));
  }
  EXPECT_EQ(value(hkcu, kClsidKey, ""), reg_sz("Plenda"));  // its own entry stays
}

// PLENDA_SYSTEM_DIR names a regular file, so creating the machine hive under it fails with
// ENOTDIR; register must exit 1 after its first line of output and before any current-user row or
// bookmark is written.
TEST_F(ShellTest, MachineHiveNotWritableFailsBeforeAnyUserRow) {
  std::ofstream(dir_ / "not-a-folder") << "x";
  auto env = env_values();
  env["PLENDA_SYSTEM_DIR"] = (dir_ / "not-a-folder").string();
  const auto result = run_process({PLENDA_SYNC_BIN, "register"}, env);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "OK: sync root cfapi « Plenda » enregistré -> " + sync_root() + "\n");
  // The failure goes to standard error as a French message, a blank line, then the cause chain
  // with the operating system's error text.
  EXPECT_EQ(result.err,
            "ERR: écriture HKLM SyncRootManager — relancez « register » en administrateur\n\n"
            "Caused by:\n    Not a directory (os error 20)\n");
  // key_exists answering false, rather than failing, shows the user hive holds no CLSID key at
  // all.
  EXPECT_FALSE(registry_->key_exists(Hive::kCurrentUser, kClsidKey).value());
  EXPECT_EQ(bookmarks(), "");
}

// With LOCALAPPDATA unset, and XDG_DATA_HOME already unset by env_values, the sync root falls back
// to HOME/.local/share/Plenda/HQ; SystemRoot D:\Win replaces C:\Windows in the icon path.
TEST_F(ShellTest, PathsFollowTheEnvironment) {
  auto env = env_values();
  env["SystemRoot"] = "D:\\Win";
  env["LOCALAPPDATA"] = std::nullopt;
  ASSERT_EQ(run_process({PLENDA_SYNC_BIN, "register"}, env).exit_status, 0);
  const std::string path = (dir_ / "home" / ".local" / "share" / "Plenda" / "HQ").string();
  EXPECT_EQ(value(Hive::kCurrentUser, kClsidKey + "\\Instance\\InitPropertyBag", "TargetFolderPath"), reg_sz(path));
  EXPECT_EQ(value(Hive::kCurrentUser, kClsidKey + "\\DefaultIcon", ""), reg_sz("D:\\Win\\system32\\imageres.dll,-1043"));
}

TEST_F(ShellTest, UnregisterRemovesOurEntriesOnlyAndKeepsTheFiles) {
  // Unregister with nothing registered still exits 0 and prints the usual message.
  const auto clean = run("unregister");
  EXPECT_EQ(clean.exit_status, 0);
  EXPECT_EQ(clean.out, "OK: « Plenda » retiré du volet de navigation.\n");

  ASSERT_EQ(run("register").exit_status, 0);
  std::ofstream(fs::path(sync_root()) / "mon-fichier.txt") << "à garder";
  const Hive hklm = Hive::kLocalMachine;
  // The sweep is case-sensitive on the "Plenda!" prefix: a bare "Plenda" and "plenda!x" survive,
  // while "Plenda!X" and the registered Plenda!<SID>!HQ go.
  for (const char* name : {"Plenda", "plenda!x", "Plenda!X"}) {
    ASSERT_TRUE(registry_->create_key(hklm, kManager + "\\" + name));
  }
  const auto result = run("unregister");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "OK: « Plenda » retiré du volet de navigation.\n");
  // Compared as an ordered vector, so the expectation also depends on the order subkey_names
  // returns.
  EXPECT_EQ(registry_->subkey_names(hklm, kManager).value(), (std::vector<std::string>{"Plenda", "plenda!x"}));
  EXPECT_FALSE(registry_->key_exists(Hive::kCurrentUser, kClsidKey).value());
  EXPECT_FALSE(registry_->key_exists(Hive::kCurrentUser, kNameSpace + "\\" + kClsid).value());
  EXPECT_EQ(value(Hive::kCurrentUser, kNewStartPanel, kClsid), std::nullopt);
  // The bookmark line is gone, while the file written into the sync root keeps its content.
  EXPECT_EQ(bookmarks(), "");
  EXPECT_EQ(read_whole_file((fs::path(sync_root()) / "mon-fichier.txt").string()).value(), "à garder");
}

// pkexec runs register and unregister as root, with root's HOME and no XDG
// variables, and names the user who asked in PKEXEC_UID. Everything per-user
// must be that user's: folders from the password database, the SID, the
// owner of every file written in the home; only the machine hive is root's.
// The user exists only in a password file bound over /etc/passwd in a
// private mount namespace.
TEST_F(ShellTest, ElevatedByPkexecActsForTheUserWhoAsked) {
  // Without root the test is skipped, except that a run with CI set to "true" fails instead.
  if (::geteuid() != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs root";
    GTEST_SKIP() << "needs root";
  }
  // Starts at 4242 and takes the first uid with no password-database entry, so the added line
  // names a user that exists nowhere else.
  uid_t uid = 4242;
  while (::getpwuid(uid) != nullptr) ++uid;
  // A home with a space and an apostrophe checks that the path is carried through unaltered.
  const fs::path home = dir_ / "maison de l'utilisateur";
  fs::create_directories(home);
  // Owned by the new user and closed to others; dir_ gets execute for group and others so that
  // user can traverse down to it.
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  fs::permissions(home, fs::perms::owner_all);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path passwd = dir_ / "passwd";
  // A copy of the host password file plus one line for plendatest, with an empty GECOS field and
  // the home above.
  std::ofstream(passwd) << read_whole_file("/etc/passwd").value() << "plendatest:x:" << uid << ":" << uid
                        << "::" << home.string() << ":/bin/sh\n";

  // What pkexec leaves: root's HOME; the test's other variables must not
  // matter either.
  auto env = env_values();
  // PKEXEC_UID names the requesting user; HOME and USERPROFILE point at a root folder that must
  // never be created.
  env["PKEXEC_UID"] = std::to_string(uid);
  env["HOME"] = (dir_ / "root").string();
  env["USERPROFILE"] = (dir_ / "root").string();
#ifdef PLENDA_SANITIZED
  // LeakSanitizer traces the process at exit, which the kernel refuses once
  // it acts as another user.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to any options already in force, keeping them.
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
#endif
  auto as_pkexec = [&](const std::string& command) {
    // unshare gives the child a private mount namespace; inside it, sh binds the password copy
    // ($0) over /etc/passwd and execs the program with the command ($@), so only that process tree
    // sees the bind.
    return run_process({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd.string(), PLENDA_SYNC_BIN, command},
                       env);
  };
  const auto registered = as_pkexec("register");
  ASSERT_EQ(registered.exit_status, 0) << registered.err;

  // The sync root follows the home from the password database, not HOME or LOCALAPPDATA from the
  // environment.
  const fs::path root = home / ".local" / "share" / "Plenda" / "HQ";
  const fs::path config = home / ".config";
  EXPECT_EQ(registered.out, "OK: sync root cfapi « Plenda » enregistré -> " + root.string() + "\n" +
                                "OK: « Plenda » enregistré dans le volet de navigation -> " + root.string() + "\n" +
                                "    (ouvrez une nouvelle fenêtre du gestionnaire de fichiers si l'entrée n'apparaît pas tout de suite)\n");
  EXPECT_TRUE(fs::is_directory(root));
  const std::string hkcu = read_whole_file((config / "plenda/registry/HKCU.reg").string()).value_or("");
  EXPECT_NE(hkcu.find(root.string()), std::string::npos) << hkcu;
  EXPECT_NE(hkcu.find(kClsid), std::string::npos);
  EXPECT_NE(read_whole_file((config / "gtk-3.0/bookmarks").string()).value_or("").find(" Plenda\n"),
            std::string::npos);
  const std::string hklm = hive_text("HKLM");
  // The registration key carries the requesting user's SID, and root's SID (uid 0) appears nowhere
  // in the machine hive.
  EXPECT_NE(hklm.find("Plenda!S-1-22-1-" + std::to_string(uid) + "!HQ"), std::string::npos) << hklm;
  EXPECT_NE(hklm.find(root.string()), std::string::npos);
  EXPECT_EQ(hklm.find("S-1-22-1-0"), std::string::npos);
  // None of root's HOME, the test's XDG_CONFIG_HOME or its LOCALAPPDATA was created.
  for (const char* roots : {"root", "config", "local"}) EXPECT_FALSE(fs::exists(dir_ / roots)) << roots;

  // Everything in the home is the user's; the machine hive is root's.
  auto owners = [&] {
    std::vector<std::string> not_the_users;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      struct stat st;
      // lstat checks a symlink itself rather than its target; both uid and gid must equal the new
      // user's, since the passwd line gives gid = uid.
      if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != uid || st.st_gid != uid) {
        not_the_users.push_back(entry.path().string());
      }
    }
    return not_the_users;
  };
  EXPECT_EQ(owners(), std::vector<std::string>{});
  struct stat st;
  // The machine hive file stays owned by root.
  ASSERT_EQ(::stat((dir_ / "system/registry/HKLM.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  // Unregister runs in a fresh namespace of its own and must act for the same user.
  const auto unregistered = as_pkexec("unregister");
  ASSERT_EQ(unregistered.exit_status, 0) << unregistered.err;
  EXPECT_EQ(read_whole_file((config / "plenda/registry/HKCU.reg").string()).value_or("").find(kClsid),
            std::string::npos);
  // value_or("x") makes a missing bookmarks file fail: the file must remain, emptied.
  EXPECT_EQ(read_whole_file((config / "gtk-3.0/bookmarks").string()).value_or("x"), "");
  EXPECT_EQ(hive_text("HKLM").find("Plenda!"), std::string::npos);
  // Ownership in the home is checked again after unregister has written there.
  EXPECT_EQ(owners(), std::vector<std::string>{});
  for (const char* roots : {"root", "config", "local"}) EXPECT_FALSE(fs::exists(dir_ / roots)) << roots;
}

}  // namespace
}  // namespace plenda
