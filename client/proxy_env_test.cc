/*
 * Tests no_proxy_covers against a table of lists and hosts, the order in which proxy_from_env
 * reads its variables, and that the upper-case HTTP_PROXY is ignored under CGI. ScopedEnv gives
 * each environment case its variables.
 */
#include "client/proxy_env.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace plenda {
namespace {

using testing_support::ScopedEnv;

TEST(ProxyEnvTest, NoProxyLists) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "files.example.com", true},
      {".example.com", "files.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"files.example.com", "example.com", false},
      {"a.test, example.com", "example.com", true},
      {"a.test,b.test", "c.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"", "example.com", false},
      {"*.example.com", "a.example.com", false},
  };
  for (const auto& [list, host, covered] : cases) EXPECT_EQ(no_proxy_covers(list, host), covered) << list << " " << host;
}

// Which variable names the proxy: the scheme's own first, then ALL_PROXY;
// NO_PROXY wins over both.
TEST(ProxyEnvTest, VariablesInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    const char* scheme;
    std::optional<std::string> proxy;
  };
  // Every case asks about host "h.test", which is the name the NO_PROXY case lists.
  const std::vector<Case> cases = {
      {{}, "http", std::nullopt},
      {{{"http_proxy", "p1:1"}}, "http", "p1:1"},
      {{{"HTTP_PROXY", "p2:2"}}, "http", "p2:2"},
      {{{"HTTP_PROXY", "p2:2"}}, "https", std::nullopt},
      {{{"HTTPS_PROXY", "p3:3"}}, "https", "p3:3"},
#ifndef _WIN32  // Windows names variables in any case: these two are one
      {{{"https_proxy", "p4:4"}, {"HTTPS_PROXY", "p3:3"}}, "https", "p4:4"},
#endif
      {{{"ALL_PROXY", "p5:5"}}, "https", "p5:5"},
      {{{"all_proxy", "p6:6"}, {"http_proxy", "p1:1"}}, "http", "p1:1"},
      {{{"all_proxy", "p6:6"}}, "https", "p6:6"},
      {{{"http_proxy", ""}, {"ALL_PROXY", "p5:5"}}, "http", "p5:5"},
      {{{"ALL_PROXY", "p5:5"}, {"NO_PROXY", "h.test"}}, "http", std::nullopt},
      {{{"ALL_PROXY", "p5:5"}, {"no_proxy", "other.test"}}, "http", "p5:5"},
  };
  for (const Case& c : cases) {
    // Lists every variable proxy_from_env reads with nullptr, so settings from the surrounding
    // environment do not decide a case.
    ScopedEnv clear{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                    {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                    {"no_proxy", nullptr},    {"NO_PROXY", nullptr},   {"REQUEST_METHOD", nullptr}};
    ScopedEnv env;
    for (const auto& [name, value] : c.set) env.set(name, value);
    EXPECT_EQ(proxy_from_env(c.scheme, "h.test"), c.proxy) << c.scheme << " " << (c.set.empty() ? "" : c.set[0].first);
  }
}

#ifndef _WIN32
// In a CGI program HTTP_PROXY may come from a request's "Proxy:" header.
// (Windows names variables in any case, so there the two names are one.)
TEST(ProxyEnvTest, UpperCaseHttpProxyIsIgnoredUnderCgi) {
  ScopedEnv env{{"http_proxy", nullptr}, {"HTTP_PROXY", "evil:1"}, {"all_proxy", nullptr}, {"ALL_PROXY", nullptr},
                {"no_proxy", nullptr},   {"NO_PROXY", nullptr},    {"REQUEST_METHOD", "GET"}};
  // REQUEST_METHOD is set and HTTP_PROXY is the only proxy variable, so nothing is returned.
  EXPECT_EQ(proxy_from_env("http", "h.test"), std::nullopt);
}
#endif

}  // namespace
}  // namespace plenda
