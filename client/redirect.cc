/*
 * Splits a URL by hand into a lower-cased scheme, an authority and the rest, and builds the three
 * redirect helpers on that split. The authority and rest are views into the caller's string. A URL
 * without a valid scheme yields empty parts throughout.
 */
#include "client/redirect.h"

namespace plenda {

namespace {

struct UrlParts {
  std::string scheme;          // lower case
  std::string_view authority;  // userinfo@host:port
  std::string_view rest;       // path, query and fragment
};

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

UrlParts split(std::string_view url) {
  UrlParts parts;
  std::size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  // A scheme needs a leading letter and a ':' right after it, so "plenda.example" and "/api/v1"
  // come back with no parts at all.
  if (i == 0 || i >= url.size() || url[i] != ':') return parts;
  for (char c : url.substr(0, i)) parts.scheme += lower(c);
  url.remove_prefix(i + 1);
  // Only a "//" after the scheme marks an authority, which runs to the first '/', '?' or '#', or
  // to the end.
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const std::size_t end = url.find_first_of("/?#");
    parts.authority = url.substr(0, end);
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  parts.rest = url;
  return parts;
}

// "host:port" in lower case, the port written out.
std::string host_and_port(const UrlParts& parts) {
  std::string_view hostport = parts.authority;
  // Userinfo ends at the last '@', so "user@h:8080" compares as "h:8080".
  if (const auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string out;
  for (char c : hostport) out += lower(c);
  const std::size_t colon = out.rfind(':');
  // A ':' followed later by ']' lies inside an IPv6 literal such as "[::1]" and is not a port
  // separator.
  const bool has_port = colon != std::string::npos && out.find(']', colon) == std::string::npos;
  if (has_port && colon + 1 < out.size()) return out;
  if (has_port) out.pop_back();  // "host:" names the default port
  return out + (parts.scheme == "https" ? ":443" : ":80");
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

std::string url_scheme(std::string_view url) { return split(url).scheme; }

bool same_origin(std::string_view a, std::string_view b) {
  const UrlParts x = split(a), y = split(b);
  return !x.scheme.empty() && x.scheme == y.scheme && host_and_port(x) == host_and_port(y);
}

std::string resolve_location(std::string_view base, std::string_view location) {
  location = without_fragment(location);
  // A location with its own scheme is already absolute and comes back unchanged, case included.
  if (!split(location).scheme.empty()) return std::string(location);
  const UrlParts parts = split(base);
  const std::string origin = parts.scheme + "://" + std::string(parts.authority);
  if (location.substr(0, 2) == "//") return parts.scheme + ":" + std::string(location);
  if (location.substr(0, 1) == "/") return origin + std::string(location);
  const std::string_view path = without_fragment(parts.rest);
  if (location.empty()) return origin + std::string(path);
  if (location.front() == '?') return origin + std::string(path.substr(0, path.find('?'))) + std::string(location);
  // The directory is the path up to its last '/', ignoring any query:
  // "/api/v1/documents/documents?x" gives "/api/v1/documents/"; an empty path gives npos + 1 = 0,
  // so "/" is used.
  const std::string_view directory = path.substr(0, path.substr(0, path.find('?')).rfind('/') + 1);
  return origin + (directory.empty() ? "/" : std::string(directory)) + std::string(location);
}

}  // namespace plenda
