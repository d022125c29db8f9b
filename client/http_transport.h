// HTTP requests over libcurl, shared by every thread of a run.
//
// Design: a pool of easy handles. A request borrows an idle handle (or makes
// one), performs the transfer on the calling thread, and gives the handle
// back; the handle keeps its connections alive, so the next request on any
// thread reuses them. The calling thread is blocked until its request ends,
// which is exactly what every caller of the client wants, so no event loop or
// worker threads are needed. libcurl forbids sharing a connection cache
// between threads that run at once; a pool of whole handles does not.

#ifndef PLENDA_CLIENT_HTTP_TRANSPORT_H_
#define PLENDA_CLIENT_HTTP_TRANSPORT_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/multipart.h"

namespace plenda {

struct HttpRequest {
  const char* method = "GET";  // "GET", "POST" or "PATCH"
  std::string url;             // absolute, query included
  const MultipartForm* form = nullptr;
  bool read_body = true;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> has_more;  // the first X-Has-More value, raw
  std::string body;
};

class HttpTransport {
 public:
  // `authorization` is the value of the Authorization header of every request.
  explicit HttpTransport(std::string authorization);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and reads the answer. A final status from 400 to 599
  // is an error, as are an unusable URL, a failure to send and a body that
  // cannot be read to its end.
  Result<HttpResponse> perform(const HttpRequest& request) const;

  // Ends every transfer under way within about a second, and every later
  // one at once, with an error: for a process that stops and must not wait
  // for a server that never answers.
  void abort_transfers() const { aborted_ = true; }

  // How many TCP connections the transport has opened so far.
  long connections_opened() const { return connections_opened_.load(); }

 private:
  void* acquire() const;
  void release(void* handle) const;

  std::string authorization_header_;
  std::optional<std::string> http_proxy_;  // upper-case HTTP_PROXY, which libcurl ignores
  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;
  mutable std::atomic<long> connections_opened_{0};
  mutable std::atomic<bool> aborted_{false};
};

}  // namespace plenda

#endif  // PLENDA_CLIENT_HTTP_TRANSPORT_H_
