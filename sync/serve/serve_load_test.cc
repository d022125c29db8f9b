// Many programs at once on a real mount, for minutes: readers listing
// folders and reading documents, writers saving files, while the server
// goes away now and then and comes back. Nothing read is ever wrong, every
// edit reaches the server, and serve's memory stays bounded.
//
// PLENDA_LOAD_SECONDS sets how long the load lasts (120 by default).

#include <map>
#include <mutex>

#include "platform/env.h"
#include "sync/serve/serve_fixture.h"
#include "testing/process_memory.h"

namespace plenda {
namespace {

using Clock = std::chrono::steady_clock;

// Eight writers against eight folders of forty documents each; the 64 readers share those 320
// documents.
constexpr int kReaders = 64;
constexpr int kWriters = 8;
constexpr int kFolders = 8;
constexpr int kDocumentsPerFolder = 40;
// A writer holds at most its own document plus this many files it creates.
constexpr int kNewFilesPerWriter = 4;

// A missing, non-numeric, zero or negative value gives the 120-second default, since atoi returns
// 0 for text that is not a number.
std::chrono::seconds load_duration() {
  const auto text = env_text("PLENDA_LOAD_SECONDS");
  const int seconds = text ? std::atoi(text->c_str()) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// What readers must find. Each content is regenerated with the seed the server's copy was made
// with, so both hold the same bytes.
struct ReadSide {
  std::map<fs::path, std::set<std::string>> names;  // per folder
  std::vector<std::pair<fs::path, std::string>> documents;
};

struct Counts {
  std::atomic<long> listings{0}, listings_failed{0}, reads{0}, reads_failed{0}, writes{0}, wrong{0};
};

class ServeLoadTest : public ServeTest {
 protected:
  ReadSide seed_read_side() {
    ReadSide side;
    server_.add_workspace("Lecture", "wr");
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder_id = "f" + std::to_string(f);
      server_.add_folder("wr", std::nullopt, "Dossier " + std::to_string(f), folder_id);
      const fs::path folder = sync_root() / "Lecture" / ("Dossier " + std::to_string(f));
      for (int d = 0; d < kDocumentsPerFolder; ++d) {
        const unsigned seed = static_cast<unsigned>(f * 1000 + d);
        // Every tenth document is over 2 MiB (2 MiB plus its seed). The others are seed*37 mod
        // 65536 bytes: folder 1, document 3 has seed 1003 and is 37111 bytes.
        const std::size_t size = d % 10 == 0 ? (2u << 20) + seed : seed * 37 % 65536;
        const std::string name = "doc-" + std::to_string(d) + ".bin";
        server_.add_document("wr", folder_id, name, random_bytes(size, seed), "r" + std::to_string(seed));
        side.names[folder].insert(name);
        side.documents.emplace_back(folder / name, random_bytes(size, seed));
      }
    }
    return side;
  }

  // One pass in four lists a random folder; the others read a random document. A listing or read
  // that fails only counts as failed, since the server may be away. Only a wrong name or wrong
  // content counts as wrong.
  void read_until(Clock::time_point deadline, const ReadSide& side, unsigned seed) {
    std::mt19937 random(seed);
    while (Clock::now() < deadline) {
      if (random() % 4 == 0) {
        auto folder = side.names.begin();
        std::advance(folder, random() % side.names.size());
        const auto names = try_names_in(folder->first);
        ++counts_.listings;
        if (!names) {
          ++counts_.listings_failed;
        } else if (!std::includes(folder->second.begin(), folder->second.end(), names->begin(), names->end())) {
          wrong(folder->first.string() + " lists a name the server never sent");
        }
      } else {
        const auto& [path, content] = side.documents[random() % side.documents.size()];
        const auto read = read_or_fail(path);
        ++counts_.reads;
        if (!read) {
          ++counts_.reads_failed;
        } else if (*read != content) {
          wrong(path.string() + " read as " + std::to_string(read->size()) + " bytes, not its " +
                std::to_string(content.size()));
        }
      }
    }
  }

  // Every wrong result is counted, but only the first 20 messages are kept for the report. The
  // mutex serializes the 64 readers.
  void wrong(const std::string& what) {
    std::lock_guard lock(wrong_mutex_);
    if (wrong_.size() < 20) wrong_.push_back(what);
    ++counts_.wrong;
  }

  // Saves the writer's document and the files it creates, again and again;
  // what each file last held is kept in `latest`.
  void write_until(Clock::time_point deadline, int writer) {
    // Seeding by writer index makes each writer's choices repeat from run to run.
    std::mt19937 random(static_cast<unsigned>(writer));
    const fs::path workspace = sync_root() / "Ecriture";
    std::vector<fs::path> files{workspace / ("w" + std::to_string(writer) + ".txt")};
    for (long version = 1; Clock::now() < deadline; ++version) {
      // The check runs before the push, so the list tops out at the writer's own document plus
      // kNewFilesPerWriter new files.
      if (files.size() <= kNewFilesPerWriter && random() % 8 == 0) {
        files.push_back(workspace / ("w" + std::to_string(writer) + "-" + std::to_string(files.size()) + ".txt"));
      }
      const fs::path& file = files[random() % files.size()];
      // Starting with the name and the version makes every save differ from the last. After it
      // comes up to 16383 copies of one letter.
      const std::string content = file.filename().string() + " version " + std::to_string(version) + "\n" +
                                  std::string(random() % 16384, static_cast<char>('a' + version % 26));
      write_file(file, content);
      ++counts_.writes;
      {
        std::lock_guard lock(latest_mutex_);
        latest_[file] = content;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 90));
    }
  }

  // The server goes away for two seconds: first while the readers' first
  // downloads are under way, then every fifteen seconds. It is up at the end.
  void interrupt_until(Clock::time_point deadline) {
    // An outage starts only if its pause and two seconds of downtime end before the deadline. In a
    // 120-second run, outages start about 0.3, 17.3, 34.3 … 102.3 seconds in: about seven.
    for (auto pause = std::chrono::milliseconds(300); Clock::now() + pause + std::chrono::seconds(2) < deadline;
         pause = std::chrono::seconds(15)) {
      std::this_thread::sleep_for(pause);
      // Each outage adds the requests logged so far to the total printed at the end.
      requests_ += server_.clear_requests();
      server_.stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // A failed restart is counted rather than asserted, so the load goes on; it is checked once
      // the threads are done.
      if (!server_.start()) ++start_failures_;
      ++outages_;
    }
  }

  // Whether `file` is in sync with a document that holds what it holds.
  bool delivered(const fs::path& file, const std::string& content) {
    if (field(file, "in_sync") != "1") return false;
    // A file created locally has no "d:" identity until its creation reaches the server, so until
    // then it is not delivered.
    const auto identity = field(file, "identity");
    if (!identity || identity->rfind("d:", 0) != 0) return false;
    const auto document = server_.document(identity->substr(2));
    return document && document->content == content;
  }

  Counts counts_;
  std::mutex wrong_mutex_;
  std::vector<std::string> wrong_;
  std::mutex latest_mutex_;
  std::map<fs::path, std::string> latest_;
  std::size_t requests_ = 0;
  int outages_ = 0;
  int start_failures_ = 0;
};

TEST_F(ServeLoadTest, ReadersAndWritersWhileTheServerComesAndGoes) {
  const ReadSide side = seed_read_side();
  server_.add_workspace("Ecriture", "ww");
  for (int w = 0; w < kWriters; ++w) {
    server_.add_document("ww", std::nullopt, "w" + std::to_string(w) + ".txt", "v0", "dw" + std::to_string(w));
  }
  BackgroundProcess& serve = start_serve();
  ASSERT_TRUE(fs::exists(sync_root() / "Ecriture" / "w0.txt"));

  const auto duration = load_duration();
  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) threads.emplace_back([&, r] { read_until(deadline, side, static_cast<unsigned>(r)); });
  for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { write_until(deadline, w); });
  threads.emplace_back([&] { interrupt_until(deadline); });
  // Memory once the load has settled, to compare with the end's.
  std::this_thread::sleep_for(duration / 4);
  const long settled = testing_support::rss_mib(serve.pid());
  for (auto& thread : threads) thread.join();
  const long at_end = testing_support::rss_mib(serve.pid());

  // If serve died, the checks below would only repeat that failure.
  ASSERT_TRUE(serve.running()) << serve.err();
  EXPECT_EQ(counts_.wrong.load(), 0) << testing::PrintToString(wrong_);
  EXPECT_EQ(start_failures_, 0);
  // Outages allow failed reads, but at least one read must have succeeded.
  EXPECT_LT(counts_.reads_failed.load(), counts_.reads.load());
  // Every edit stays, and reaches the server at the latest at its next close.
  for (const auto& [file, content] : latest_) {
    EXPECT_EQ(read_file(file), content) << file;
    close_after_writing(file);
  }
  for (const auto& [file, content] : latest_) {
    // The wait ends early if serve exits; its result is left unused because the expectation below
    // reports it.
    eventually([&] { return delivered(file, content) || !serve.running(); });
    EXPECT_TRUE(delivered(file, content)) << file;
  }
  const long peak = testing_support::peak_rss_mib(serve.pid());
  requests_ += server_.clear_requests();
  std::cout << "load: " << kReaders << " readers, " << kWriters << " writers, " << duration.count() << " s, "
            << outages_ << " outages; " << counts_.listings << " listings (" << counts_.listings_failed
            << " failed), " << counts_.reads << " reads (" << counts_.reads_failed << " failed), " << counts_.writes
            << " writes of " << latest_.size() << " files; " << requests_ << " requests; serve RSS " << settled
            << " MiB after a quarter, " << at_end << " MiB at the end, peak " << peak << " MiB\n";
#if !defined(PLENDA_SANITIZED)
  // Sanitized builds use far more memory, so both bounds apply only without them.
  EXPECT_LT(peak, 512) << "MiB";
  EXPECT_LT(at_end - settled, 8) << "MiB: serve's memory grows under a steady load";
#endif
  expect_one_line_failures(serve.err());
  EXPECT_TRUE(serve.running());
}

}  // namespace
}  // namespace plenda
