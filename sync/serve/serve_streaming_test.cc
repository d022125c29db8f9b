// Hydration as the document streams in: readers are answered as soon as
// their range is in the file, one download serves them all, and a download
// that does not end well never becomes the document.

#include <fcntl.h>
#include <unistd.h>

#include "sync/serve/serve_fixture.h"

namespace plenda {
namespace {

class ServeStreamingTest : public ServeTest {
 protected:
  // `length` bytes of `file` from `offset`, through one descriptor.
  static std::string read_range(const fs::path& file, off_t offset, std::size_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed";
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
  }
};

TEST_F(ServeStreamingTest, ReadersOfTheStartDoNotWaitForTheEnd) {
  const std::string content = random_bytes(32u << 20, 32);
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "big.bin", content, "big");
  // The first 4 MiB come at once, the rest only after a long pause.
  server_.set_fault(Route::kBlob, Fault{.hold_after = 4u << 20, .hold = std::chrono::seconds(6), .times = 1});
  start_serve();
  const fs::path file = sync_root() / "W" / "big.bin";
  EXPECT_TRUE(read_range(file, 0, 4096) == content.substr(0, 4096));
  EXPECT_TRUE(read_range(file, (2u << 20) + 100, 5000) == content.substr((2u << 20) + 100, 5000));
  // Answered while the server still holds the rest back.
  EXPECT_EQ(field(file, "hydrated"), "0");
  // A reader further on waits for its own range, from the same download.
  EXPECT_TRUE(read_range(file, 30u << 20, 1u << 20) == content.substr(30u << 20, 1u << 20));
  EXPECT_TRUE(read_file(file) == content);
  EXPECT_EQ(downloads_of("big"), 1);
  EXPECT_TRUE(eventually([&] { return field(file, "hydrated") == "1"; }));
}

TEST_F(ServeStreamingTest, ServerSizesOtherThanThePlaceholdersAndACutDownload) {
  const std::string content = random_bytes(3u << 20, 33);
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "shorter.bin", content, "shorter");
  server_.set_announced_size("shorter", static_cast<std::int64_t>(content.size()) + 5000);
  server_.add_document("w1", std::nullopt, "longer.bin", content, "longer");
  server_.set_announced_size("longer", 1u << 20);
  server_.add_document("w1", std::nullopt, "cut.bin", content, "cut");
  start_serve();
  const fs::path w = sync_root() / "W";
  // Less than the placeholder said: the file becomes what came.
  EXPECT_TRUE(read_file(w / "shorter.bin") == content);
  EXPECT_TRUE(eventually([&] { return fs::file_size(w / "shorter.bin") == content.size(); }));
  // More: the placeholder's size is what is asked for, and what the file holds.
  EXPECT_TRUE(read_file(w / "longer.bin") == content.substr(0, 1u << 20));
  // Cut in the middle: the read fails, the file stays a placeholder of its
  // size, and the next read gets the whole document.
  server_.set_fault(Route::kBlob, Fault{.cut_after = (2u << 20) + 7});
  const std::string first_read = read_file(w / "cut.bin");
  EXPECT_LT(first_read.size(), content.size());
  EXPECT_TRUE(first_read == content.substr(0, first_read.size()));  // what came before the cut, and no more
  EXPECT_TRUE(eventually([&] { return field(w / "cut.bin", "hydrated") == "0"; }));
  EXPECT_EQ(fs::file_size(w / "cut.bin"), content.size());
  const int cut_downloads = downloads_of("cut");
  server_.clear_faults();
  EXPECT_TRUE(read_file(w / "cut.bin") == content);
  EXPECT_EQ(downloads_of("cut"), cut_downloads + 1);
}

// Ctrl-C ends a read that waits for its range at once; the download goes
// on for the kernel's read-ahead, and the next reader gets the document.
TEST_F(ServeStreamingTest, InterruptedReaderEndsAtOnce) {
  const std::string content = random_bytes(8u << 20, 34);
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "held.bin", content, "held");
  server_.set_fault(Route::kBlob, Fault{.hold_after = 0, .hold = std::chrono::seconds(8), .times = 1});
  BackgroundProcess& serve = start_serve();
  const fs::path file = sync_root() / "W" / "held.bin";
  ASSERT_TRUE(fs::exists(file));
  testing_support::BackgroundProcess cat({"/bin/cat", file.string()}, {}, (dir_ / "cat.out").string(),
                                         (dir_ / "cat.err").string());
  ASSERT_TRUE(eventually([&] { return downloads_of("held") == 1; }));
  cat.signal(SIGINT);
  EXPECT_TRUE(cat.wait_for_exit(std::chrono::seconds(5)));
  EXPECT_EQ(field(file, "hydrated"), "0");
  EXPECT_TRUE(read_file(file) == content);
  EXPECT_LE(downloads_of("held"), 2);
  EXPECT_EQ(serve.err(), "");
}

}  // namespace
}  // namespace plenda
