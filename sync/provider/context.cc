#include "sync/provider/context.h"

namespace plenda {

void WriteBackQueue::send(std::string path) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the worker has gone: the path is dropped
    if (!waiting_.insert(path).second) return;
    paths_.push_back(std::move(path));
  }
  ready_.notify_one();
}

std::optional<std::string> WriteBackQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !paths_.empty() || closed_; });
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

}  // namespace plenda
