/*
 * Works out which proxy, if any, the environment gives for a scheme and a host. proxy_from_env
 * first reads no_proxy/NO_PROXY. Through no_proxy_covers it splits that list into entries, and
 * entry_covers tests each one as a name suffix, exact text or IPv4 range. Only when no entry
 * covers the host does it look up the scheme's own variables, then all_proxy. Every lookup goes
 * through first_set, where an empty value counts as unset.
 */
#include "client/proxy_env.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"

namespace plenda {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Without this check, the prefix removal below would underflow.
  if (suffix.size() > text.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower(suffix[i])) return false;
  }
  return true;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char end = 0;
  const std::string copy(text);
  // Exactly four conversions are required. A trailing character fills `end` and gives 5, and
  // "1.2.3" gives 3.
  if (std::sscanf(copy.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4) return std::nullopt;
  if (a > 255 || b > 255 || c > 255 || d > 255) return std::nullopt;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool entry_covers(std::string_view entry, std::string_view host) {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ipv4(entry.substr(0, slash));
    const auto address = ipv4(host);
    const std::string bits_text(entry.substr(slash + 1));
    const int bits = std::atoi(bits_text.c_str());
    if (!network || !address || bits < 0 || bits > 32) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  // At equal length the whole host must equal the entry, ignoring case.
  if (entry.size() == host.size()) return ends_with_ignoring_case(host, entry);
  // The dot before the suffix keeps "example.com" from covering "badexample.com". When the entry
  // is longer than the host, the first test fails and the index is never computed.
  return ends_with_ignoring_case(host, entry) && host[host.size() - entry.size() - 1] == '.';
}

// The first of the variables that is set and not empty.
std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env_text(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

bool no_proxy_covers(std::string_view list, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (start < list.size()) {
    // Comma, space and tab all separate entries. "a.test, example.com" yields an empty entry
    // between the two, which is skipped.
    std::size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    // "*" works only as a whole entry. "*.example.com" is compared as a plain name, so it covers
    // nothing under it.
    if (entry == "*" || (!entry.empty() && entry_covers(entry, host))) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> proxy_from_env(std::string_view scheme, std::string_view host) {
  // The bypass list is checked before any proxy variable, so a covered host gets no proxy, not
  // even from all_proxy.
  if (auto bypass = first_set({"no_proxy", "NO_PROXY"}); bypass && no_proxy_covers(*bypass, host)) {
    return std::nullopt;
  }
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    // The upper-case name is honoured too, except in a CGI program, where a
    // request's "Proxy:" header arrives as HTTP_PROXY.
    proxy = env_text("REQUEST_METHOD") ? first_set({"http_proxy"}) : first_set({"http_proxy", "HTTP_PROXY"});
  }
  // Schemes other than http and https reach only this fallback.
  if (!proxy) proxy = first_set({"all_proxy", "ALL_PROXY"});
  return proxy;
}

}  // namespace plenda
