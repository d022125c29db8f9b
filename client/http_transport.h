// HTTP requests shared by every thread of a run.
//
// A request is performed on the calling thread, which is blocked until it
// ends: exactly what every caller of the client wants, so there is no event
// loop. Connections are kept alive and reused by later requests from any
// thread. Redirects are followed (at most 10, http and https only; the
// Authorization header goes to the request's own origin only), the proxy
// environment variables are honoured, and certificates are checked against
// the system's trusted roots. The platform's HTTP client does the work:
// http_transport_curl.cc (libcurl) or http_transport_winhttp.cc (WinHTTP).

#ifndef PLENDA_CLIENT_HTTP_TRANSPORT_H_
#define PLENDA_CLIENT_HTTP_TRANSPORT_H_

#include <memory>
#include <optional>
#include <string>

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
  // cannot be read to its end (client/http_errors.h words them).
  Result<HttpResponse> perform(const HttpRequest& request) const;

  // Ends every transfer under way within about a second, and every later
  // one at once, with an error: for a process that stops and must not wait
  // for a server that never answers.
  void abort_transfers() const;

  // How many TCP connections the transport has opened so far.
  long connections_opened() const;

 private:
  struct Client;  // the platform's HTTP client and its connections
  std::unique_ptr<Client> client_;
};

}  // namespace plenda

#endif  // PLENDA_CLIENT_HTTP_TRANSPORT_H_
