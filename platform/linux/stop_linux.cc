#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/stop.h"

namespace plenda {

namespace {

struct StopState {
  std::mutex mutex;
  std::condition_variable requested_cv;
  bool requested = false;
};

StopState& state() {
  static StopState* const s = new StopState;  // used by a detached thread until the process ends
  return *s;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void watch_stop_requests(std::function<void()> on_stop) {
  // Blocked here, and so in every thread started later: only the watcher takes them.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0 || (signal != SIGINT && signal != SIGTERM)) {
    }
    {
      std::lock_guard lock(state().mutex);
      state().requested = true;
    }
    state().requested_cv.notify_all();
    if (on_stop) on_stop();
    // Later signals stay blocked and pending: the first one is being acted on.
  }).detach();
}

bool stop_requested() {
  std::lock_guard lock(state().mutex);
  return state().requested;
}

bool wait_for_stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(state().mutex);
  const auto requested = [] { return state().requested; };
  if (!deadline) {
    state().requested_cv.wait(lock, requested);
    return true;
  }
  return state().requested_cv.wait_until(lock, *deadline, requested);
}

}  // namespace plenda
