// The API client beside curl, against the stand-in server on loopback:
// listing 100,000 documents (100 pages) and downloading a 1 GiB document.
// Prints wall times, the ratio to curl, connections opened and peak RSS.
//
//   build/bin/client_bench [documents] [blob-bytes]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/api_client.h"
#include "bench/bench_support.h"

namespace plenda {
namespace {

using bench::Clock;
using bench::report;
using bench::run_curl;
using bench::seconds_since;

// On Linux, ru_maxrss is in KiB, so dividing by 1024 gives MiB; it is the peak of the whole
// process so far and never goes down on a later call.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Fills the server in the forked child with `documents` listed documents and one blob of
// blob_bytes bytes, all in workspace w1.
std::pair<pid_t, int> start_server(long documents, long blob_bytes) {
  return bench::start_server_process([&](devserver::DevServer& server) {
    const std::string w = server.add_workspace("Bench", "w1");
    for (long i = 0; i < documents; ++i) {
      server.add_document(w, "big", "Document n°" + std::to_string(i) + " — été.pdf", "", "doc_" + std::to_string(i));
    }
    server.add_document(w, std::nullopt, "blob.bin", std::string(static_cast<std::size_t>(blob_bytes), 'x'), "blob");
  });
}

}  // namespace
}  // namespace plenda

int main(int argc, char** argv) {
  using namespace plenda;
  const long documents = argc > 1 ? std::atol(argv[1]) : 100'000;
  const long blob_bytes = argc > 2 ? std::atol(argv[2]) : 1L << 30;
  const auto [server_pid, port] = start_server(documents, blob_bytes);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = plenda::ApiClient::create(base, "bench");
  if (!client) return 1;

  // Taken before the download, so that comparing it with rss_after_blob shows how much the
  // download raised the peak.
  const long rss_before = peak_rss_mib();
  auto start = Clock::now();
  auto blob = client->download_document("blob");
  const double ours_blob = seconds_since(start);
  if (!blob || static_cast<long>(blob->size()) != blob_bytes) {
    std::fprintf(stderr, "download failed\n");
    return 1;
  }
  const long rss_after_blob = peak_rss_mib();
  // Empties the blob and asks for its storage back before curl and the listing run; the peak
  // already recorded does not change.
  blob->clear();
  blob->shrink_to_fit();
  const double curl_blob = run_curl("-o /dev/null " + base + "/api/v1/documents/documents/blob/blob");

  start = Clock::now();
  auto listed = client->list_documents("w1", "big");
  const double ours_list = seconds_since(start);
  if (!listed || static_cast<long>(listed->size()) != documents) {
    std::fprintf(stderr, "listing failed\n");
    return 1;
  }
  std::string urls;
  // Rounds up to whole pages of 1000, matching per_page below; for example, 100,000 gives 100
  // pages and 100,001 gives 101.
  const long pages = (documents + 999) / 1000;
  for (long page = 1; page <= pages; ++page) {
    urls += " -o /dev/null '" + base + "/api/v1/documents/documents?workspace_id=w1&documents_folder_id=big&per_page=1000&page=" +
            std::to_string(page) + "'";
  }
  // All the page URLs go to a single curl run, so curl can reuse one connection across them.
  const double curl_list = run_curl(urls);

  std::printf("listing %ld documents (%ld pages)\n", documents, pages);
  report("  list_documents", ours_list, "curl", curl_list);
  std::printf("download of %ld MiB\n", blob_bytes >> 20);
  report("  download_document", ours_blob, "curl", curl_blob);
  std::printf("TCP connections opened by the client: %ld\n", client->connections_opened());
  std::printf("peak RSS: %ld MiB before the download, %ld MiB after it (document %ld MiB)\n", rss_before,
              rss_after_blob, blob_bytes >> 20);
  // The child only waits in pause, so it is killed and then reaped.
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
  return 0;
}
