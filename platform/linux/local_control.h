// The running service's local control channel: commands of the same user
// ask it to free space or keep documents on this device. An abstract Unix
// socket named after the sync root; the service answers only its own user.

#ifndef PLENDA_PLATFORM_LINUX_LOCAL_CONTROL_H_
#define PLENDA_PLATFORM_LINUX_LOCAL_CONTROL_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace plenda::linux_platform {

// What a request asks of the sync root, by path under it.
enum class ControlVerb { kFree, kPin, kUnpin };

// Answers one request: a word the asking command turns into its message.
using ControlHandler = std::function<std::string(ControlVerb verb, const std::string& relative_path)>;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens for the sync root at `sync_root`; fails when another service does.
  Result<void> start(const std::string& sync_root, ControlHandler handler);
  void stop();

 private:
  void serve_requests();

  ControlHandler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Asks the service of `sync_root` to apply `verb` to `relative_path`;
// its answer, or an error when no service answers.
Result<std::string> ask_service(const std::string& sync_root, ControlVerb verb, const std::string& relative_path);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_LOCAL_CONTROL_H_
