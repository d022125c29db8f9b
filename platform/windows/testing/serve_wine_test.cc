// plenda-sync.exe serve end to end under Wine: the cross-built program, the
// recording stand-in cldapi.dll beside it, the stand-in server natively on
// loopback seeded from a folder, and real files in the sync root.
//
// PLENDA_WINDOWS_BIN names the folder holding plenda-sync.exe and
// cldapi.dll; PLENDA_WINE the Wine loader (default /usr/lib/wine/wine64);
// WINEPREFIX the prefix to run in (default: one of the test's own).

#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/testing/standin_log.h"
#include "sync/serve/serve_fixture.h"
#include "testing/subprocess.h"

namespace plenda {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A Linux path as the Windows program sees it: Wine's drive Z: is /.
std::string windows_path(const fs::path& path) {
  std::string out = "Z:" + fs::absolute(path).string();
  for (char& c : out) c = c == '/' ? '\\' : c;
  return out;
}

using testing_support::hex;

class ServeWineTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PLENDA_WINDOWS_BIN");
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PLENDA_WINDOWS_BIN is not set (scripts/test-windows sets it)";
    windows_bin_ = bin;
    dir_ = testing_support::fresh_test_dir("serve_wine");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "commands");
    fs::create_directories(dir_ / "tree" / "Projets" / "Notes");
    plan_ = std::string(5000, '\0');
    for (std::size_t i = 0; i < plan_.size(); ++i) plan_[i] = static_cast<char>(i * 31 + 7);
    write_file(dir_ / "tree" / "Projets" / "plan.txt", plan_);
    write_file(dir_ / "tree" / "Projets" / "Notes" / "idée.md", "# idée\n");
    ASSERT_TRUE(server_.seed_from_tree((dir_ / "tree").string()));
    ASSERT_TRUE(server_.start());
    write_file(dir_ / "hq.plendaprofile", R"({"instance_url":")" + server_.url() + R"(","token":")" +
                                              server_.token() + R"(","display_name":"Essai"})");
    fs::copy_file(fs::path(windows_bin_) / "plenda-sync.exe", dir_ / "bin" / "plenda-sync.exe");
  }

  void TearDown() override {
    if (HasFailure() && serve_) std::cerr << "serve said:\n" << serve_->out() << serve_->err();
    serve_.reset();  // kills it
    std::error_code ignored;
    // The root is in the prefix, which may be shared: the next run seeds afresh.
    if (!sync_root_.empty()) fs::remove_all(sync_root_, ignored);
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void install_standin() { fs::copy_file(fs::path(windows_bin_) / "cldapi.dll", dir_ / "bin" / "cldapi.dll"); }

  fs::path sync_root() const { return sync_root_; }

  std::string wine_prefix() const { return env_or("WINEPREFIX", (dir_ / "wineprefix").string()); }

  // The Linux path of a Windows path in the prefix: a drive letter is a
  // link in dosdevices/.
  fs::path linux_path(std::string windows) const {
    if (windows.size() < 3 || windows[1] != ':') return {};
    for (char& c : windows) c = c == '\\' ? '/' : c;
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0])));
    return fs::path(wine_prefix()) / "dosdevices" / (std::string(1, drive) + ":") / windows.substr(3);
  }

  EnvChanges env() const {
    return {{"WINEDEBUG", "-all"},
            {"WINEPREFIX", wine_prefix()},
            {"PLENDA_PROFILE", windows_path(dir_ / "hq.plendaprofile")},
            {"PLENDA_SERVE_SECS", std::nullopt},
            {"PLENDA_CLDAPI_LOG", windows_path(dir_ / "calls.log")},
            {"PLENDA_CLDAPI_COMMANDS", windows_path(dir_ / "commands")}};
  }

  std::vector<std::string> command(const std::string& verb) const {
    return {env_or("PLENDA_WINE", "/usr/lib/wine/wine64"), (dir_ / "bin" / "plenda-sync.exe").string(), verb};
  }

  void start_serve() {
    serve_ = std::make_unique<BackgroundProcess>(command("serve"), env(), (dir_ / "out").string(),
                                                 (dir_ / "err").string());
    ASSERT_TRUE(serve_->wait_for_output("Service actif", std::chrono::seconds(120))) << serve_->out() << serve_->err();
    find_sync_root(serve_->out());
  }

  // Wine sets LOCALAPPDATA from the prefix, whatever the caller's
  // environment says: the root is where serve says it connected.
  void find_sync_root(const std::string& out) {
    const std::string connected = "OK: connecté au sync root « Plenda » -> ";
    const auto at = out.find(connected);
    ASSERT_NE(at, std::string::npos) << out;
    const auto end = out.find('\n', at);
    sync_root_ = linux_path(out.substr(at + connected.size(), end - at - connected.size()));
    ASSERT_TRUE(fs::is_directory(sync_root_)) << sync_root_;
  }

  // Has the stand-in platform run `line` and waits until its callback returned.
  void run(const std::string& line) { testing_support::run_standin_command(dir_ / "commands", next_command_++, line); }

  // The logged calls named `name`, in order.
  std::vector<rapidjson::Document> calls(const std::string& name) const {
    return testing_support::standin_calls(read_file(dir_ / "calls.log"), name);
  }

  std::string document_id(const std::string& name) const {
    for (const auto& document : server_.documents()) {
      if (document.name == name) return document.id;
    }
    return {};
  }

  devserver::DevServer server_;
  std::string windows_bin_;
  fs::path dir_;
  fs::path sync_root_;
  std::string plan_;
  std::unique_ptr<BackgroundProcess> serve_;
  int next_command_ = 0;
};

TEST_F(ServeWineTest, SeedsListsHydratesAndWritesBack) {
  install_standin();
  start_serve();
  const std::string workspace = server_.documents().at(0).workspace_id;
  const std::string plan_id = document_id("plan.txt");

  // Seeding: one workspace placeholder at the top of the root.
  EXPECT_NE(serve_->out().find("Seed racine: 1/1 workspace(s) créés."), std::string::npos) << serve_->out();
  const auto created = calls("CfCreatePlaceholders");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(created[0]["entries"].Size(), 1u);
  EXPECT_STREQ(created[0]["entries"][0]["name"].GetString(), "Projets");
  EXPECT_EQ(created[0]["entries"][0]["identity"].GetString(), hex("w:" + workspace));
  EXPECT_EQ(created[0]["entries"][0]["attributes"].GetInt64(), 0x10);
  EXPECT_EQ(created[0]["entries"][0]["flags"].GetInt64(), 2);
  EXPECT_TRUE(fs::is_directory(sync_root() / "Projets"));
  const auto connected = calls("CfConnectSyncRoot");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["flags"].GetInt64(), 6);

  // A listing: the folder first, then the document with its size.
  run("fetch_placeholders\tProjets");
  auto executed = calls("CfExecute");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["type"].GetInt64(), 4);
  EXPECT_EQ(executed[0]["struct_size"].GetInt64(), 48);
  EXPECT_EQ(executed[0]["param_size"].GetInt64(), 48);
  EXPECT_EQ(executed[0]["flags"].GetInt64(), 0);
  EXPECT_EQ(executed[0]["total"].GetInt64(), 2);
  const auto& entries = executed[0]["entries"];
  ASSERT_EQ(entries.Size(), 2u);
  EXPECT_STREQ(entries[0]["name"].GetString(), "Notes");
  EXPECT_EQ(std::string(entries[0]["identity"].GetString()).substr(0, hex("f:" + workspace + "\x1f").size()),
            hex("f:" + workspace + "\x1f"));
  EXPECT_STREQ(entries[1]["name"].GetString(), "plan.txt");
  EXPECT_EQ(entries[1]["identity"].GetString(), hex("d:" + plan_id));
  EXPECT_EQ(entries[1]["size"].GetInt64(), 5000);
  EXPECT_TRUE(fs::is_regular_file(sync_root() / "Projets" / "plan.txt"));

  // Hydration: the exact range, in one transfer, the bytes in the file.
  run("fetch_data\tProjets/plan.txt\t4096\t4096");
  run("fetch_data\tProjets/plan.txt\t0\t4096");
  executed = calls("CfExecute");
  ASSERT_EQ(executed.size(), 3u);
  struct Expected {
    std::int64_t offset, length;
  } transfers[] = {{4096, 904}, {0, 4096}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& call = executed[i + 1];
    EXPECT_EQ(call["type"].GetInt64(), 0);
    EXPECT_STREQ(call["path"].GetString(), "Projets/plan.txt");
    EXPECT_STREQ(call["status"].GetString(), "0x00000000");
    EXPECT_EQ(call["offset"].GetInt64(), transfers[i].offset);
    EXPECT_EQ(call["length"].GetInt64(), transfers[i].length);
  }
  const std::string hydrated = read_file(sync_root() / "Projets" / "plan.txt");
  EXPECT_TRUE(hydrated == plan_) << hydrated.size() << " bytes, not the document's 5000";

  // Write-back: the file changes, its close is notified, the update reaches
  // the server and the file is in sync again.
  write_file(sync_root() / "Projets" / "plan.txt", "nouveau contenu");
  run("close\tProjets/plan.txt");
  ASSERT_TRUE(eventually([&] { return server_.document(plan_id)->content == "nouveau contenu"; }));
  ASSERT_TRUE(eventually([&] { return serve_->out().find("write-back: maj document " + plan_id + " (plan.txt)") !=
                                      std::string::npos; }))
      << serve_->out() << serve_->err();
  const auto marked = calls("CfSetInSyncState");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_STREQ(marked[0]["path"].GetString(), "Projets/plan.txt");
  EXPECT_EQ(marked[0]["state"].GetInt64(), 1);
  EXPECT_STREQ(marked[0]["result"].GetString(), "0x00000000");

  // A new file in the workspace becomes a document and a placeholder.
  write_file(sync_root() / "Projets" / "nouveau.txt", "créé sous Windows");
  run("close\tProjets/nouveau.txt");
  ASSERT_TRUE(eventually([&] { return !document_id("nouveau.txt").empty(); }));
  const std::string new_id = document_id("nouveau.txt");
  EXPECT_EQ(server_.document(new_id)->content, "créé sous Windows");
  EXPECT_EQ(server_.document(new_id)->workspace_id, workspace);
  ASSERT_TRUE(eventually([&] { return !calls("CfConvertToPlaceholder").empty(); }));
  const auto converted = calls("CfConvertToPlaceholder");
  EXPECT_EQ(converted[0]["identity"].GetString(), hex("d:" + new_id));
  EXPECT_EQ(converted[0]["flags"].GetInt64(), 1);
  EXPECT_TRUE(serve_->err().empty()) << serve_->err();

  // Wine turns SIGINT into the console's Ctrl-C: serve disconnects and ends.
  serve_->signal(SIGINT);
  EXPECT_EQ(serve_->wait(), 0) << serve_->err();
  EXPECT_NE(serve_->out().find("Déconnecté (sync root reste enregistré).\n"), std::string::npos) << serve_->out();
  EXPECT_EQ(calls("CfDisconnectSyncRoot").size(), 1u);
}

TEST_F(ServeWineTest, TimedRunEndsByItselfAtItsDeadline) {
  install_standin();
  EnvChanges timed = env();
  timed["PLENDA_SERVE_SECS"] = "1";
  const auto started = std::chrono::steady_clock::now();
  const auto result = testing_support::run_process(command("serve"), timed);
  find_sync_root(result.out);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Déconnecté (sync root reste enregistré).\n"), std::string::npos) << result.out;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(calls("CfDisconnectSyncRoot").size(), 1u);
}

TEST_F(ServeWineTest, WithoutCloudFilesRegisterAndServeFailClearly) {
  // No cldapi.dll beside the program: Wine has none of its own.
  for (const char* verb : {"register", "serve"}) {
    const auto result = testing_support::run_process(command(verb), env());
    EXPECT_EQ(result.exit_status, 1) << verb << "\n" << result.out << result.err;
    EXPECT_EQ(result.err.rfind("ERR: API Cloud Files indisponible (cldapi.dll introuvable)", 0), 0u)
        << verb << "\n" << result.err;
    EXPECT_EQ(result.out.find("OK:"), std::string::npos) << verb << "\n" << result.out;
  }
}

}  // namespace
}  // namespace plenda
