// What the end-to-end tests of plenda-sync serve share: the real binary, a
// real FUSE mount, the stand-in server over loopback, real files.

#ifndef PLENDA_SYNC_SERVE_SERVE_FIXTURE_H_
#define PLENDA_SYNC_SERVE_SERVE_FIXTURE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devserver/dev_server.h"
#include "testing/background_process.h"
#include "testing/fuse_mounts.h"
#include "testing/temp_dir.h"

namespace plenda {

namespace fs = std::filesystem;
using devserver::Fault;
using devserver::Route;
using testing_support::BackgroundProcess;
using testing_support::EnvChanges;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

inline std::optional<std::string> xattr(const fs::path& path, const char* name) {
  char value[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// One field of a placeholder's state record ("in_sync", "hydrated", "size",
// "identity").
inline std::optional<std::string> field(const fs::path& path, const std::string& name) {
  auto record = xattr(path, "user.plenda");
  if (!record) return std::nullopt;
  const std::string key = name + "=";
  for (std::size_t at = 0; at < record->size();) {
    if (record->compare(at, key.size(), key) == 0) {
      const std::size_t end = name == "identity" ? record->size() : record->find(';', at);
      return record->substr(at + key.size(), end - at - key.size());
    }
    if (record->compare(at, 9, "identity=") == 0) break;
    at = record->find(';', at) + 1;
  }
  return std::nullopt;
}

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// The names in `dir`, or nothing when it cannot be listed to its end.
inline std::optional<std::set<std::string>> try_names_in(const std::filesystem::path& dir) {
  std::error_code failed;
  std::set<std::string> names;
  for (std::filesystem::directory_iterator it(dir, failed), end; !failed && it != end; it.increment(failed)) {
    names.insert(it->path().filename().string());
  }
  if (failed) return std::nullopt;
  return names;
}

// Opens `path` for writing and closes it without changing it: what a user's
// second save amounts to.
inline void close_after_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Polls `condition` (a test of something another process does) for up to a minute.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Every line serve wrote to standard error is one failure, told on one line
// that says which operation failed.
inline void expect_one_line_failures(const std::string& err) {
  static const char* const kOperations[] = {"FETCH_PLACEHOLDERS: ", "FETCH_DATA: ", "write-back ", "Seed racine échoué: "};
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    bool named = false;
    for (const char* operation : kOperations) named = named || line.rfind(operation, 0) == 0;
    EXPECT_TRUE(named) << line;
    for (unsigned char c : line) EXPECT_GE(c, 0x20) << line;
  }
}

// Reads a whole file with plain reads: the content, or nothing when a read fails.
inline std::optional<std::string> read_or_fail(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "/dev/fuse is not usable";
      GTEST_SKIP() << "/dev/fuse is not usable";
    }
    dir_ = testing_support::fresh_test_dir("serve");
    ASSERT_TRUE(server_.start());
    write_profile(server_.url());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& process : serves_) std::cerr << "serve said:\n" << process->out() << process->err();
    }
    for (auto& process : serves_) {
      process->signal(SIGTERM);
      if (!process->wait_for_exit(std::chrono::seconds(30))) {
        ADD_FAILURE() << "serve did not stop on SIGTERM";
        testing_support::abort_and_detach_mounts(sync_root().string());
      }
    }
    serves_.clear();  // kills whatever still runs
    // Whatever happened, nothing stays mounted.
    testing_support::abort_and_detach_mounts(sync_root().string());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void write_profile(const std::string& url) {
    write_file(dir_ / "hq.plendaprofile",
               R"({"instance_url":")" + url + R"(","token":")" + server_.token() + R"(","display_name":"Essai"})");
  }

  fs::path sync_root() const { return dir_ / "local" / "Plenda" / "HQ"; }

  EnvChanges env() const {
    return {{"LOCALAPPDATA", (dir_ / "local").string()},
            {"PLENDA_PROFILE", (dir_ / "hq.plendaprofile").string()},
            {"PLENDA_SERVE_SECS", std::nullopt}};
  }

  // Starts serve, with `extra` added to its environment.
  BackgroundProcess& launch_serve(const EnvChanges& extra = {}) {
    const std::string n = std::to_string(serves_.size());
    EnvChanges changes = env();
    for (const auto& [name, value] : extra) changes[name] = value;
    serves_.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{PLENDA_SYNC_BIN, "serve"},
                                                          changes, (dir_ / ("out" + n)).string(),
                                                          (dir_ / ("err" + n)).string()));
    return *serves_.back();
  }

  // Starts a daemon-mode serve and waits until it is serving.
  BackgroundProcess& start_serve() {
    BackgroundProcess& serve = launch_serve();
    EXPECT_TRUE(serve.wait_for_output("Service actif")) << serve.out() << serve.err();
    return serve;
  }

  int downloads_of(const std::string& id) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/api/v1/documents/documents/" + id + "/blob";
    return n;
  }

  devserver::DevServer server_;
  fs::path dir_;
  std::vector<std::unique_ptr<BackgroundProcess>> serves_;
};

}  // namespace plenda

#endif  // PLENDA_SYNC_SERVE_SERVE_FIXTURE_H_
