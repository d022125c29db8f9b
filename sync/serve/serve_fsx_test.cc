// Random operations on files through the mount, each checked against a
// model of the content, in the manner of fsx: reads and mapped reads of any
// range, writes anywhere (past the end too), truncations up and down,
// reopenings. The documents start on the server only, one of them behind a
// slow download, so operations meet hydration at every stage; at the end,
// what the server holds is what the model says.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "sync/serve/serve_fixture.h"

namespace plenda {
namespace {

class RandomFileOperations {
 public:
  RandomFileOperations(fs::path path, std::string content, unsigned seed)
      : path_(std::move(path)), model_(std::move(content)), random_(seed) {}
  ~RandomFileOperations() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs `count` operations; stops at the first one whose result differs
  // from the model, with the operations that led there.
  ::testing::AssertionResult run(int count) {
    if (!reopen()) return failure("open");
    for (int i = 0; i < count; ++i) {
      bool ok = false;
      switch (pick(0, 9)) {
        case 0: case 1: case 2: ok = read(); break;
        case 3: ok = mapped_read(); break;
        case 4: case 5: case 6: ok = write(); break;
        case 7: ok = truncate(); break;
        case 8: ok = reopen(); break;
        default: ok = size_matches(); break;
      }
      if (!ok) return failure("operation " + std::to_string(i));
    }
    ::close(fd_);
    fd_ = -1;
    return read_file(path_) == model_ ? ::testing::AssertionSuccess() : failure("final content");
  }

  const std::string& model() const { return model_; }

 private:
  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  void log(const std::string& operation) {
    trace_.push_back(operation);
    if (trace_.size() > 12) trace_.pop_front();
  }

  ::testing::AssertionResult failure(const std::string& what) const {
    auto result = ::testing::AssertionFailure() << path_.filename() << ": " << what << " differs; last operations:";
    for (const auto& operation : trace_) result << "\n  " << operation;
    return result;
  }

  std::string expected(std::size_t offset, std::size_t length) const {
    return offset >= model_.size() ? std::string() : model_.substr(offset, length);
  }

  bool read() {
    const std::size_t offset = pick(0, model_.size() + 4096);
    const std::size_t length = pick(1, 256 << 10);
    log("pread " + std::to_string(offset) + " +" + std::to_string(length));
    std::string got(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, got.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) return false;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    got.resize(done);
    return got == expected(offset, length);
  }

  bool mapped_read() {
    if (model_.empty()) return true;
    const std::size_t offset = pick(0, model_.size() - 1);
    const std::size_t length = pick(1, std::min<std::size_t>(model_.size() - offset, 128 << 10));
    log("mmap read " + std::to_string(offset) + " +" + std::to_string(length));
    void* map = ::mmap(nullptr, model_.size(), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return false;
    const bool same = std::string(static_cast<const char*>(map) + offset, length) == model_.substr(offset, length);
    ::munmap(map, model_.size());
    return same;
  }

  bool write() {
    const std::size_t offset = pick(0, model_.size() + (64 << 10));
    const std::string data = random_bytes(pick(1, 128 << 10), static_cast<unsigned>(random_()));
    log("pwrite " + std::to_string(offset) + " +" + std::to_string(data.size()));
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size())) {
      return false;
    }
    if (model_.size() < offset + data.size()) model_.resize(offset + data.size(), '\0');
    model_.replace(offset, data.size(), data);
    return true;
  }

  bool truncate() {
    const std::size_t size = pick(0, 4) == 0 ? 0 : pick(0, model_.size() * 2 + 4096);
    log("ftruncate " + std::to_string(size));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
    model_.resize(size, '\0');
    return true;
  }

  bool reopen() {
    log("close and open");
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
  }

  bool size_matches() {
    log("fstat");
    struct stat st;
    return ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) == model_.size();
  }

  fs::path path_;
  std::string model_;
  std::mt19937 random_;
  int fd_ = -1;
  std::deque<std::string> trace_;
};

// PLENDA_FSX_OPERATIONS and PLENDA_FSX_SEED make longer or other runs by hand.
int operations_per_file() {
  const char* n = std::getenv("PLENDA_FSX_OPERATIONS");
  return n != nullptr ? std::atoi(n) : 150;
}

unsigned seed_offset() {
  const char* n = std::getenv("PLENDA_FSX_SEED");
  return n != nullptr ? static_cast<unsigned>(std::atoi(n)) : 0;
}

TEST_F(ServeTest, RandomOperationsMatchTheirModelAndReachTheServer) {
  server_.add_workspace("W", "w1");
  // Many documents, each met first by whichever operation comes: every
  // kind of operation finds a document not downloaded yet.
  std::vector<std::pair<std::string, std::string>> documents;  // name, content
  const std::size_t sizes[] = {8u << 20, 0, 1, 4095, 4097, 5000, 300u << 10, (3u << 20) + 123, 70000, 1u << 20};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const unsigned seed = 500 + static_cast<unsigned>(i);
    documents.emplace_back("f" + std::to_string(i) + ".bin", random_bytes(sizes[i], seed));
    server_.add_document("w1", std::nullopt, documents.back().first, documents.back().second, "d" + std::to_string(i));
  }
  // The first document's first megabyte comes at once, the rest a while
  // later: its operations meet the download under way.
  server_.set_fault(Route::kBlob, Fault{.hold_after = 1u << 20, .hold = std::chrono::milliseconds(1500), .times = 1});
  BackgroundProcess& serve = start_serve();
  const fs::path w = sync_root() / "W";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto& [name, content] = documents[i];
    RandomFileOperations operations(w / name, content, 7000 + static_cast<unsigned>(i) * 31 + seed_offset());
    ASSERT_TRUE(operations.run(operations_per_file()));
    const std::string id = "d" + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return server_.document(id)->content == operations.model(); }))
        << name << ": the server holds another content\n" << serve.err();
  }
  // A new local file, created through the mount, goes up whole as well.
  write_file(w / "local.bin", "");
  RandomFileOperations operations(w / "local.bin", "", 7100 + seed_offset());
  ASSERT_TRUE(operations.run(operations_per_file()));
  EXPECT_TRUE(eventually([&] {
    for (const auto& document : server_.documents()) {
      if (document.name == "local.bin") return document.content == operations.model();
    }
    return false;
  })) << serve.err();
}

}  // namespace
}  // namespace plenda
