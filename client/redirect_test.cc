/*
 * Checks the redirect helpers against tables of inputs and expected results: each form a Location
 * can take, origin comparison with userinfo, default ports and IPv6 literals, scheme reading, and
 * which status and method pairs turn into a GET. Each expectation streams its input so a failing
 * row names itself.
 */
#include "client/redirect.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

TEST(RedirectTest, LocationsResolveAgainstTheAnsweringUrl) {
  // The base carries a query and a fragment: only the empty location keeps the query, and no
  // result keeps "#top".
  const char* base = "http://h:8080/api/v1/documents/documents?per_page=1000&page=2#top";
  const std::pair<const char*, const char*> cases[] = {
      {"https://other/x?y#z", "https://other/x?y"},
      {"HTTP://h:81/a", "HTTP://h:81/a"},
      {"//o:9/p", "http://o:9/p"},
      {"/root?q=1", "http://h:8080/root?q=1"},
      {"?page=3", "http://h:8080/api/v1/documents/documents?page=3"},
      {"blob", "http://h:8080/api/v1/documents/blob"},
      {"", "http://h:8080/api/v1/documents/documents?per_page=1000&page=2"},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(resolve_location(base, location), expected) << location;
  // A base with no path still gets a "/" before a relative name.
  EXPECT_EQ(resolve_location("http://h", "a"), "http://h/a");
}

TEST(RedirectTest, OriginsAndSchemes) {
  // Rows are (a, b, expected); the userinfo and bracketed rows check how host_and_port drops
  // "user@" and tells a port from an IPv6 colon.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://h/a", "http://H:80/b?c", true},
      {"https://h/a", "https://h:443", true},
      {"http://user@h:8080/", "http://h:8080/x", true},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://h/", "https://h/", false},
      {"http://h/", "http://h.example/", false},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"http://[::1]/", "http://[::2]/", false},
      {"no-scheme", "no-scheme", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_origin(a, b), same) << a << " " << b;
  EXPECT_EQ(url_scheme("HtTpS://h"), "https");
  EXPECT_EQ(url_scheme("ftp://h"), "ftp");
  // Dots without a ':' make no scheme.
  EXPECT_EQ(url_scheme("plenda.example"), "");
  EXPECT_EQ(url_scheme("/api/v1"), "");
}

TEST(RedirectTest, WhichRedirectsTurnIntoAGet) {
  const std::tuple<long, const char*, bool> cases[] = {
      {303, "POST", true},  {303, "PATCH", true}, {302, "POST", true},   {301, "POST", true},
      {302, "PATCH", false}, {307, "POST", false}, {308, "PATCH", false}, {303, "GET", false},
  };
  for (const auto& [status, method, becomes_get] : cases) {
    EXPECT_EQ(redirect_becomes_get(status, method), becomes_get) << status << " " << method;
  }
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status));
  for (long status : {200, 300, 304, 305, 400}) EXPECT_FALSE(is_redirect_status(status));
}

}  // namespace
}  // namespace plenda
