// The mounted sync root beside curl and the page cache, against the
// stand-in server on loopback: a cold and a warm read of a 1 GiB document,
// `ls -l` of a folder of 10,000 documents (first and second time), the time
// to the first 4 KiB of a cold document, and the service's peak memory while
// it hydrates the large document.
//
//   build/bin/mount_bench [documents] [blob-bytes]
//
// Runs as root (or a user allowed to mount FUSE) on a machine with /dev/fuse.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testing/background_process.h"
#include "testing/fuse_mounts.h"
#include "testing/process_memory.h"

namespace plenda {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::report;
using bench::run_curl;
using bench::seconds_since;

std::pair<pid_t, int> start_server(long documents, long blob_bytes) {
  return bench::start_server_process([&](devserver::DevServer& server) {
    server.add_workspace("Bench", "w1");
    server.add_folder("w1", std::nullopt, "Dix mille", "many");
    for (long i = 0; i < documents; ++i) {
      server.add_document("w1", "many", "Document n°" + std::to_string(i) + ".pdf", "", "doc_" + std::to_string(i));
      server.set_announced_size("doc_" + std::to_string(i), 1000 + i);
    }
    const std::string blob(static_cast<std::size_t>(blob_bytes), 'x');
    server.add_document("w1", std::nullopt, "blob.bin", blob, "blob");
    server.add_document("w1", std::nullopt, "first.bin", blob, "first");
  });
}

// Reads a whole file with large reads; returns the byte count.
long read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> buffer(1 << 20);
  long total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
  ::close(fd);
  return total;
}

// What `ls -l` does: list the folder, then stat every entry.
long list_long(const fs::path& dir) {
  long n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    struct stat st;
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// The best of three reads of a whole file.
double best_read_time(const fs::path& path) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    read_all(path);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Writes `bytes` to `path` in pieces of `piece` bytes, which leaves them in
// the page cache, and returns the best time to read them again.
double cached_read_time(const fs::path& path, long bytes, std::size_t piece) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string chunk(piece, 'x');
  for (long done = 0; done < bytes; done += static_cast<long>(piece)) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
  }
  ::close(fd);
  return best_read_time(path);
}

}  // namespace
}  // namespace plenda

int main(int argc, char** argv) {
  using namespace plenda;
  const long documents = argc > 1 ? std::atol(argv[1]) : 10'000;
  const long blob_bytes = argc > 2 ? std::atol(argv[2]) : 1L << 30;
  const fs::path dir = fs::temp_directory_path() / ("mount_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto [server_pid, port] = start_server(documents, blob_bytes);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "profile") << R"({"instance_url":")" << url << R"(","token":"bench","display_name":"Bench"})";
  const fs::path root = dir / "local" / "Plenda" / "HQ";
  testing_support::BackgroundProcess serve(
      {PLENDA_SYNC_BIN, "serve"},
      {{"LOCALAPPDATA", (dir / "local").string()}, {"PLENDA_PROFILE", (dir / "profile").string()},
       {"PLENDA_SERVE_SECS", std::nullopt}},
      (dir / "out").string(), (dir / "err").string());
  if (!serve.wait_for_output("Service actif")) {
    std::fprintf(stderr, "serve did not start:\n%s%s", serve.out().c_str(), serve.err().c_str());
    return 1;
  }
  const fs::path many = root / "Bench" / "Dix mille";
  const fs::path blob = root / "Bench" / "blob.bin";
  (void)fs::exists(blob);  // lists the workspace

  std::string pages;
  for (long page = 1; page <= (documents + 999) / 1000; ++page) {
    pages += " -o /dev/null '" + url + "/api/v1/documents/documents?workspace_id=w1&documents_folder_id=many&per_page=1000&page=" +
             std::to_string(page) + "'";
  }
  auto start = Clock::now();
  const long first_count = list_long(many);
  const double first_listing = seconds_since(start);
  // The next listings: the median of three, as the first one leaves the
  // file system busy writing out the placeholders it created.
  std::vector<double> next_listings;
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    list_long(many);
    next_listings.push_back(seconds_since(start));
  }
  std::sort(next_listings.begin(), next_listings.end());
  const double second_listing = next_listings[1];
  const double curl_pages = run_curl(pages);

  start = Clock::now();
  const long cold_bytes = read_all(blob);
  const double cold = seconds_since(start);
  const long serve_peak = testing_support::peak_rss_mib(serve.pid());
  const double curl_blob = run_curl("-o /dev/null " + url + "/api/v1/documents/documents/blob/blob");
  // Storing what arrives costs as much again on some machines (a virtual
  // machine whose host backs guest memory only once touched): curl writing
  // the same bytes to a file beside the sync root shows that share.
  const double curl_stored = run_curl("-o " + (dir / "curl.bin").string() + " " + url + "/api/v1/documents/documents/blob/blob");
  fs::remove(dir / "curl.bin");
  const double warm = best_read_time(blob);

  // The first page of another cold document, once nothing else runs:
  // streamed hydration answers it early.
  start = Clock::now();
  {
    const int fd = ::open((root / "Bench" / "first.bin").c_str(), O_RDONLY);
    char page[4096];
    if (fd < 0 || ::read(fd, page, sizeof page) != sizeof page) std::fprintf(stderr, "first page not read\n");
    if (fd >= 0) ::close(fd);
  }
  const double first_page = seconds_since(start);

  // Ordinary files with the same bytes, in the page cache. Written in
  // large pieces, a file system with large folios (ext4 since Linux 6.16)
  // caches it in large folios; written 4 KiB at a time, in small ones.
  // FUSE caches every file in 4 KiB pages.
  const double page_cache = cached_read_time(dir / "plain.bin", blob_bytes, 1 << 20);
  const double small_pages = cached_read_time(dir / "small_pages.bin", blob_bytes, 4096);

  std::printf("ls -l of %ld documents (%ld entries seen)\n", documents, first_count);
  report("  first listing", first_listing, "curl pages", curl_pages);
  report("  next listing (median of 3)", second_listing, "curl pages", curl_pages);
  std::printf("  next listings: %.3f s, %.3f s, %.3f s\n", next_listings[0], next_listings[1], next_listings[2]);
  std::printf("read of a %ld MiB document (%ld bytes)\n", blob_bytes >> 20, cold_bytes);
  report("  cold (download while reading)", cold, "curl", curl_blob);
  report("  cold, beside storing the bytes", cold, "curl -o file", curl_stored);
  std::printf("  first 4 KiB of another cold one: %.4f s, %.2f%% of the cold read\n", first_page,
              100.0 * first_page / cold);
  report("  warm (hydrated)", warm, "page cache", page_cache);
  report("  warm, beside small folios", warm, "4 KiB writes", small_pages);
  const auto mib = static_cast<double>(blob_bytes >> 20);
  std::printf("  warm throughput %.0f MiB/s, page cache %.0f MiB/s (%.2fx), 4 KiB writes %.0f MiB/s (%.2fx)\n",
              mib / warm, mib / page_cache, page_cache / warm, mib / small_pages, small_pages / warm);
  std::printf("peak RSS of serve after hydrating it: %ld MiB\n", serve_peak);

  serve.signal(SIGTERM);
  serve.wait_for_exit(std::chrono::seconds(60));
  plenda::testing_support::abort_and_detach_mounts(root.string());
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
