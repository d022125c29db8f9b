// What the benchmarks share: a stand-in server in a child process (so that
// its copy of the content is not in the measured process), curl beside it,
// and a clock.

#ifndef PLENDA_BENCH_BENCH_SUPPORT_H_
#define PLENDA_BENCH_BENCH_SUPPORT_H_

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "devserver/dev_server.h"

namespace plenda::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Forks a server with the token "bench", filled by `fill`; returns the
// child's pid and the server's port.
template <typename Fill>
std::pair<pid_t, int> start_server_process(Fill fill) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    devserver::DevServer server({.token = "bench"});
    fill(server);
    if (!server.start()) std::_Exit(1);
    const int port = server.port();
    if (write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    pause();
    std::_Exit(0);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
  close(fds[0]);
  return {pid, port};
}

// One line of figures: our time, the reference's, and their ratio.
inline void report(const char* what, double ours, const char* reference, double theirs) {
  std::printf("%-36s plenda %8.3f s   %-12s %8.3f s   ratio %.2fx\n", what, ours, reference, theirs, ours / theirs);
}

// Runs curl with the bench token and `arguments`; its wall time.
inline double run_curl(const std::string& arguments) {
  const auto start = Clock::now();
  const std::string command = "curl -s -f -H 'Authorization: Bearer bench' " + arguments;
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed: %s\n", command.c_str());
  return seconds_since(start);
}

}  // namespace plenda::bench

#endif  // PLENDA_BENCH_BENCH_SUPPORT_H_
