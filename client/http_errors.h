// The transport's failures, worded the same whichever HTTP client sends the
// requests. `url` is the request URL as the caller gave it: the token
// travels only in a header, so it never shows here.

#ifndef PLENDA_CLIENT_HTTP_ERRORS_H_
#define PLENDA_CLIENT_HTTP_ERRORS_H_

#include <string>

#include "base/error.h"

namespace plenda {

// Whether a final status fails the request: 400 to 599.
inline bool is_failure_status(long status) { return status >= 400 && status <= 599; }

// "HTTP status client error (404 Not Found) for url (…)", or "server error"
// from 500 on.
Error status_error(long status, const std::string& url);

// An unusable URL or form, found before anything is sent.
Error builder_error(std::string reason);

// No answer came: name resolution, connection, TLS, or an aborted transfer.
Error sending_error(const std::string& url, std::string reason);

// The answer's head came but its body could not be read to its end.
Error body_error(std::string reason);

}  // namespace plenda

#endif  // PLENDA_CLIENT_HTTP_ERRORS_H_
