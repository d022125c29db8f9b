// A stand-in server that plenda-devserver-remote runs natively, driven from a
// test program that cannot link the server itself (a Windows test under
// Wine). The members are DevServer's, so that a test can be written once for
// either. The control port comes from PLENDA_DEVSERVER_CONTROL.

#ifndef PLENDA_DEVSERVER_REMOTE_DEV_SERVER_H_
#define PLENDA_DEVSERVER_REMOTE_DEV_SERVER_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devserver/dev_server.h"
#include "devserver/remote_protocol.h"

namespace plenda::devserver {

class RemoteDevServer {
 public:
  // Any certificate in `options` makes an HTTPS server with a self-signed
  // certificate of the remote's own; the other options are the defaults.
  explicit RemoteDevServer(Options options = {});
  ~RemoteDevServer();
  RemoteDevServer(const RemoteDevServer&) = delete;
  RemoteDevServer& operator=(const RemoteDevServer&) = delete;

  Result<void> start();
  void stop();
  std::string url() const { return url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  std::string add_workspace(const std::string& label, std::string id = "");
  std::string add_document(const std::string& workspace_id, const std::optional<std::string>& folder,
                           const std::string& name, std::string content, std::string id = "");
  std::optional<StoredDocument> document(const std::string& id) const;

  std::vector<LoggedRequest> requests() const;
  std::size_t clear_requests();

  void set_fault(Route route, Fault fault);
  void clear_faults();

 private:
  // Sends one command and returns the answer after its "ok"; a failure
  // ends the test program, which cannot go on without its server.
  remote::Words call(remote::Words command) const;

  mutable std::mutex mutex_;
  std::uintptr_t socket_ = ~std::uintptr_t{0};
  std::string id_, token_, url_;
  int port_ = 0;
};

}  // namespace plenda::devserver

#endif  // PLENDA_DEVSERVER_REMOTE_DEV_SERVER_H_
