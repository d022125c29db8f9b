// The proxy that the environment names for a request, chosen as libcurl
// chooses it, so that an HTTP client without that logic of its own (WinHTTP)
// behaves exactly like the libcurl one.

#ifndef PLENDA_CLIENT_PROXY_ENV_H_
#define PLENDA_CLIENT_PROXY_ENV_H_

#include <optional>
#include <string>
#include <string_view>

namespace plenda {

// For `scheme` ("http" or "https") and `host` (a name or an IP address,
// without brackets): nothing when NO_PROXY (or no_proxy) covers the host;
// else the first set of http_proxy (and HTTP_PROXY, unless REQUEST_METHOD
// says this is a CGI program) or https_proxy/HTTPS_PROXY, then
// all_proxy/ALL_PROXY. An empty value counts as unset.
std::optional<std::string> proxy_from_env(std::string_view scheme, std::string_view host);

// Whether a NO_PROXY list covers `host`: "*" covers every host; an entry
// covers the same name and the names under it (a leading "." changes
// nothing), the same IP address, or, written "address/bits", an IPv4 range.
bool no_proxy_covers(std::string_view list, std::string_view host);

}  // namespace plenda

#endif  // PLENDA_CLIENT_PROXY_ENV_H_
