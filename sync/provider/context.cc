/*
 * The write-back queue's blocking channel: one mutex guards the deque, the set of waiting paths
 * and the closed flag. The condition variable wakes receivers on send and on close.
 */
#include "sync/provider/context.h"

namespace plenda {

void WriteBackQueue::send(std::string path) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the worker has gone: the path is dropped
    // A path already waiting is dropped, which keeps the deque and the set in step.
    if (!waiting_.insert(path).second) return;
    paths_.push_back(std::move(path));
  }
  ready_.notify_one();
}

std::optional<std::string> WriteBackQueue::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !paths_.empty() || closed_; };
  if (deadline) {
    ready_.wait_until(lock, *deadline, ready);
  } else {
    ready_.wait(lock, ready);
  }
  // Empty means a timeout, or a closed and drained queue. Paths still queued at close are handed
  // out first.
  if (paths_.empty()) return std::nullopt;
  std::string path = std::move(paths_.front());
  paths_.pop_front();
  waiting_.erase(path);
  return path;
}

void WriteBackQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool WriteBackQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace plenda
