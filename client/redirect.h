// Following a redirect by hand, for an HTTP client that is told not to
// follow them itself (WinHTTP), so that the rules are the libcurl
// transport's: at most 10, http and https only, and the Authorization header
// kept for the request's own origin.

#ifndef PLENDA_CLIENT_REDIRECT_H_
#define PLENDA_CLIENT_REDIRECT_H_

#include <string>
#include <string_view>

namespace plenda {

inline constexpr int kMaxRedirects = 10;

// Whether `status` redirects the request elsewhere (with a Location).
inline bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL that `location` names, read against the URL `base` that
// answered with it; any fragment is dropped.
std::string resolve_location(std::string_view base, std::string_view location);

// The URL's scheme in lower case, or "" when it has none.
std::string url_scheme(std::string_view url);

// Whether both URLs have the same scheme, host (in any case) and port
// (written or implied by the scheme).
bool same_origin(std::string_view a, std::string_view b);

// A 303 answer, or a 301 or 302 answer to a POST, turns the next request
// into a GET without a body; otherwise the method and body stay.
inline bool redirect_becomes_get(long status, std::string_view method) {
  return method != "GET" && method != "HEAD" && (status == 303 || ((status == 301 || status == 302) && method == "POST"));
}

}  // namespace plenda

#endif  // PLENDA_CLIENT_REDIRECT_H_
