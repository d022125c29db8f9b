// What users and their programs do to the mounted sync root: rewriting a
// document while it downloads, touching files, saving through editors,
// churning deep trees, odd names and modes, stopping and suspending serve.
// Each keeps the user's data and serve alive.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "sync/serve/serve_fixture.h"

namespace plenda {
namespace {

class ServeUserTest : public ServeTest {
 protected:
  bool download_started(const std::string& id) const { return downloads_of(id) > 0; }
};

// The user's own content, written while the document still downloads, is
// what remains and what goes up; the late download never lands over it.
TEST_F(ServeUserTest, UserContentWinsOverADownloadUnderWay) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> act;
    std::string expected;
  };
  const Case cases[] = {
      {"rewrite", [](const fs::path& f) { write_file(f, "LOCAL-EDIT, rien d'autre"); }, "LOCAL-EDIT, rien d'autre"},
      {"truncate", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }, ""},
  };
  const std::string document = random_bytes(16 << 20, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("d-") + c.name;
    server_.add_document("w1", std::nullopt, std::string(c.name) + ".bin", document, id);
  }
  server_.add_workspace("W", "w1");
  server_.set_fault(Route::kBlob, Fault{.delay = std::chrono::milliseconds(1500)});
  BackgroundProcess& serve = start_serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("d-") + c.name;
    const fs::path file = sync_root() / "W" / (std::string(c.name) + ".bin");
    ASSERT_EQ(fs::file_size(file), document.size());
    std::thread reader([&] { read_file(file); });  // waits for the download
    ASSERT_TRUE(eventually([&] { return download_started(id); }));
    c.act(file);
    reader.join();
    // Past the moment the download arrives: still exactly the user's bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(read_file(file), c.expected);
    EXPECT_EQ(fs::file_size(file), c.expected.size());
    EXPECT_TRUE(eventually([&] { return server_.document(id)->content == c.expected; })) << serve.err();
    EXPECT_TRUE(eventually([&] { return field(file, "in_sync") == "1"; }));
    EXPECT_EQ(read_file(file), c.expected);
  }
}

// Four programs make, list, read and delete deep trees at once, in a local
// folder and in a workspace; serve stays up through all of it.
TEST_F(ServeUserTest, DirectoryChurnLeavesServeAlive) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "lu.txt", "contenu", "d1");
  BackgroundProcess& serve = start_serve();
  fs::create_directories(sync_root() / "local");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const fs::path base = sync_root() / (t % 2 == 0 ? "local" : "W") / ("churn" + std::to_string(t));
      std::error_code ignored;
      while (std::chrono::steady_clock::now() < deadline) {
        fs::path deep = base;
        for (int level = 0; level < 6; ++level) deep /= "d" + std::to_string(level);
        fs::create_directories(deep, ignored);
        for (int i = 0; i < 5; ++i) write_file(deep / ("f" + std::to_string(i)), "x");
        for (auto it = fs::recursive_directory_iterator(base, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
          if (it->is_regular_file(ignored)) read_file(it->path());
          if (ignored) break;
        }
        read_file(sync_root() / "W" / "lu.txt");
        fs::remove_all(base, ignored);
        ++rounds;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_GT(rounds.load(), 4);
  EXPECT_TRUE(serve.running()) << serve.err();
  EXPECT_EQ(serve.err().find("terminate"), std::string::npos) << serve.err();
  EXPECT_EQ(read_file(sync_root() / "W" / "lu.txt"), "contenu");
}

// No descriptor of serve's is ever on its own mount: a thread of serve
// waiting on its own mount could keep a dying serve from ever ending.
TEST_F(ServeUserTest, ServeNeverEntersItsOwnMount) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "v1", "d1");
  BackgroundProcess& serve = start_serve();
  const auto mount_id = testing_support::top_mount_id_at(sync_root().string());
  ASSERT_TRUE(mount_id);
  server_.set_fault(Route::kUpdate, Fault{.delay = std::chrono::milliseconds(2000), .times = 1});
  write_file(sync_root() / "W" / "a.txt", "v2");
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty() && server_.requests().back().method == "PATCH"; }));
  // The upload is under way: the write-back holds the file open.
  int files_on_mount = 0, files_seen = 0;
  const fs::path fdinfo = "/proc/" + std::to_string(serve.pid()) + "/fdinfo";
  for (const auto& entry : fs::directory_iterator(fdinfo)) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("mnt_id:", 0) != 0) continue;
      ++files_seen;
      files_on_mount += line.substr(line.find_first_not_of(" \t", 7)) == *mount_id;
    }
  }
  EXPECT_GT(files_seen, 0);
  EXPECT_EQ(files_on_mount, 0);
  EXPECT_TRUE(eventually([&] { return server_.document("d1")->content == "v2"; }));
  // A serve that crashes mid-request leaves a mount that fails at once, and
  // the next serve repairs it.
  server_.set_fault(Route::kUpdate, Fault{.delay = std::chrono::milliseconds(5000), .times = 1});
  write_file(sync_root() / "W" / "a.txt", "v3");
  ASSERT_TRUE(eventually([&] { return server_.document("d1")->updates == 1 && server_.requests().back().method == "PATCH"; }));
  serve.signal(SIGABRT);
  EXPECT_TRUE(serve.wait_for_exit(std::chrono::seconds(10)));
  EXPECT_EQ(::open(sync_root().c_str(), O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, ENOTCONN);
  start_serve();
  EXPECT_EQ(read_file(sync_root() / "W" / "a.txt"), "v3");
}

// New times are not new content: a touched placeholder, dehydrated or in
// sync, is not taken for a local edit by the next serve.
TEST_F(ServeUserTest, TouchedPlaceholdersAreNotLocalEdits) {
  const std::string content = random_bytes(262144, 3);
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "mounted.bin", content, "d1");
  server_.add_document("w1", std::nullopt, "unmounted.bin", content, "d2");
  server_.add_document("w1", std::nullopt, "read.bin", content, "d3");
  BackgroundProcess& first = start_serve();
  const fs::path w = sync_root() / "W";
  ASSERT_EQ(read_file(w / "read.bin"), content);
  for (const char* name : {"mounted.bin", "read.bin"}) ASSERT_EQ(::utimensat(AT_FDCWD, (w / name).c_str(), nullptr, 0), 0);
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(), 0);
  // Touched while no service runs: the stored file, still empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::utimensat(AT_FDCWD, (w / "unmounted.bin").c_str(), nullptr, 0), 0);
  BackgroundProcess& second = start_serve();
  for (const char* name : {"mounted.bin", "unmounted.bin", "read.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(w / name), content);
    close_after_writing(w / name);  // closed as an editor would, unchanged
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (const char* id : {"d1", "d2", "d3"}) {
    EXPECT_EQ(server_.document(id)->content, content) << id;
    EXPECT_EQ(server_.document(id)->updates, 0) << id;
  }
  EXPECT_EQ(second.err(), "");
}

// A file named with bytes that are not UTF-8 is found and sent, as "document".
TEST_F(ServeUserTest, NameThatIsNotTextIsStillWrittenBack) {
  server_.add_workspace("W", "w1");
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "caf\xE9.txt";
  write_file(file, "octets");
  ASSERT_TRUE(eventually([&] { return server_.documents().size() == 1; })) << serve.err();
  EXPECT_EQ(server_.documents()[0].name, "document");
  EXPECT_EQ(server_.documents()[0].content, "octets");
  EXPECT_TRUE(eventually([&] { return field(file, "identity") == "d:" + server_.documents()[0].id; }));
  EXPECT_EQ(serve.err(), "");
}

// Modes are the caller's, with the caller's umask; a hydrated file's state
// keeps no stale size; files gone from local folders are passed over quietly.
TEST_F(ServeUserTest, ModesSizesAndLocalFiles) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "doc.txt", "0123456789", "d1");
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  const mode_t previous = ::umask(0);
  const int fd = ::open((w / "mode.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0620);
  const int made = ::mkdir((w / "dir").c_str(), 0750);
  ::umask(previous);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(made, 0);
  struct stat st;
  ASSERT_EQ(::stat((w / "mode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  ASSERT_EQ(::stat((w / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  write_file(w / "doc.txt", "court");
  EXPECT_EQ(field(w / "doc.txt", "size"), std::nullopt);
  EXPECT_EQ(fs::file_size(w / "doc.txt"), 5u);

  // A FIFO and a socket are made where programs make them, and stay local;
  // a hard link is refused as by file systems without them.
  ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (w / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(sock);
  ASSERT_EQ(::lstat((w / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((w / "sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(::link((w / "mode.txt").c_str(), (w / "second name").c_str()), -1);
  EXPECT_EQ(errno, EPERM);

  fs::create_directories(sync_root() / "local");
  for (int i = 0; i < 5; ++i) {
    const fs::path gone = sync_root() / "local" / ("tmp" + std::to_string(i));
    write_file(gone, "x");
    fs::remove(gone);
  }
  EXPECT_TRUE(eventually([&] { return server_.document("d1")->content == "court"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(serve.err(), "");
  for (const auto& document : server_.documents()) {
    EXPECT_TRUE(document.name == "doc.txt" || document.name == "mode.txt") << document.name << " went up";
  }
}

// Ctrl-C during a start-up that waits on the server ends the run at once;
// a timed run suspended and resumed does not wait its whole time again.
TEST_F(ServeUserTest, StopAndSuspendAtAnyStep) {
  server_.add_workspace("W", "w1");
  server_.set_fault(Route::kWorkspaces, Fault{.delay = std::chrono::minutes(10), .times = 1});
  BackgroundProcess& stuck = launch_serve();
  ASSERT_TRUE(stuck.wait_for_output("OK: connecté"));
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty(); }));  // seeding waits on the server
  stuck.signal(SIGINT);
  ASSERT_TRUE(stuck.wait_for_exit(std::chrono::seconds(10))) << stuck.out() << stuck.err();
  EXPECT_EQ(stuck.wait(), 0);
  EXPECT_NE(stuck.out().find("Déconnecté (sync root reste enregistré).\n"), std::string::npos) << stuck.out();
  EXPECT_EQ(testing_support::mounts_at(sync_root().string()), 0);

  BackgroundProcess& timed = launch_serve({{"PLENDA_SERVE_SECS", "8"}});
  ASSERT_TRUE(timed.wait_for_output("Service actif pendant 8s"));
  timed.signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(9));
  timed.signal(SIGCONT);
  // Its eight seconds are over: it ends now, not eight seconds later.
  EXPECT_TRUE(timed.wait_for_exit(std::chrono::seconds(6)));
  EXPECT_EQ(timed.wait(), 0);
}

}  // namespace
}  // namespace plenda
