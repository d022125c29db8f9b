// The state that every handler of a serve run shares.

#ifndef PLENDA_SYNC_PROVIDER_CONTEXT_H_
#define PLENDA_SYNC_PROVIDER_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/api_client.h"
#include "platform/cloud_files.h"

namespace plenda {

// The write-back queue: a first-in, first-out channel of paths. Sending never
// waits for the receiver. A path already waiting is not queued again: the
// worker reads the file's state when it takes the path, so one visit after
// the last close covers every close before it, and a file read over and over
// cannot grow the queue without bound.
class WriteBackQueue {
 public:
  void send(std::string path);
  // Waits for the next path, until `deadline` when there is one; nothing
  // then, or once the queue is closed and drained.
  std::optional<std::string> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> paths_;
  std::unordered_set<std::string> waiting_;  // what paths_ holds
  bool closed_ = false;
};

// Immutable after construction but for the queue. Server operations run on
// the thread that needs their result: the client's pool of connections is
// shared by all threads and each caller blocks until its request is done, so
// no separate runtime threads stand between a handler and the server.
struct ProviderContext {
  ProviderContext(CloudFiles& platform_in, ApiClient client_in)
      : platform(platform_in), client(std::move(client_in)) {}

  CloudFiles& platform;
  const ApiClient client;
  WriteBackQueue write_back_tx;
  // A new file goes up once no close has come for it for this long: an
  // editor's temporary file, renamed or deleted at once, never becomes a
  // document.
  std::chrono::milliseconds new_file_quiet_period{2000};
};

// The context of a callback: the pointer given at connection.
inline ProviderContext& context_of(const CF_CALLBACK_INFO* info) {
  return *static_cast<ProviderContext*>(info->CallbackContext);
}

// The identity bytes of the item a callback is about; empty when it has none.
inline std::string_view identity_of(const CF_CALLBACK_INFO* info) {
  if (info->FileIdentity == nullptr) return {};
  return {static_cast<const char*>(info->FileIdentity), info->FileIdentityLength};
}

// The operation that answers a callback, with its three keys.
inline CF_OPERATION_INFO operation_answering(const CF_CALLBACK_INFO* info, CF_OPERATION_TYPE type) {
  CF_OPERATION_INFO operation;
  operation.Type = type;
  operation.ConnectionKey = info->ConnectionKey;
  operation.TransferKey = info->TransferKey;
  operation.RequestKey = info->RequestKey;
  return operation;
}

}  // namespace plenda

#endif  // PLENDA_SYNC_PROVIDER_CONTEXT_H_
