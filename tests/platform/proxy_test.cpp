#include "platform/proxy.hpp"

#include <gtest/gtest.h>

namespace tallvane::platform {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

TEST(Proxy, SettingsFromTheEnvironment) {
  const struct {
    Env env;
    std::optional<std::string> https;
    std::optional<std::string> http;
    std::vector<std::string> bypass;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, {}},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "http://proxy.corp:3128", std::nullopt, {}},
      {{{"http_proxy", "http://p:80"}}, std::nullopt, "http://p:80", {}},
      // Lower case wins over upper case.
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       "http://lower:1",
       std::nullopt,
       {}},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       std::nullopt,
       "http://lower:1",
       {}},
      // An empty value counts as not set.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}},
       "http://upper:2",
       std::nullopt,
       {}},
      {{{"HTTP_PROXY", "  "}}, std::nullopt, std::nullopt, {}},
      // A bare host:port is an HTTP proxy.
      {{{"HTTPS_PROXY", "proxy.corp:8080"}}, "http://proxy.corp:8080", std::nullopt, {}},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "socks5://s:1080", std::nullopt, {}},
      {{{"NO_PROXY", " .corp.nl, example.com ,,10.0.0.0/8"}},
       std::nullopt,
       std::nullopt,
       {".corp.nl", "example.com", "10.0.0.0/8"}},
      {{{"no_proxy", "a.nl;b.nl"}, {"NO_PROXY", "ignored.nl"}},
       std::nullopt,
       std::nullopt,
       {"a.nl", "b.nl"}},
  };
  for (const auto& c : cases) {
    const EnvironmentProxyResolver resolver(table_environment(c.env));
    const ProxySettings s = resolver.settings();
    EXPECT_EQ(s.https_proxy, c.https);
    EXPECT_EQ(s.http_proxy, c.http);
    EXPECT_EQ(s.bypass, c.bypass);
  }
}

TEST(Proxy, BypassEntries) {
  const struct {
    std::vector<std::string> bypass;
    const char* host;
    bool direct;
  } cases[] = {
      {{"*"}, "api.mollie.com", true},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "api.example.com", true},
      {{"example.com"}, "badexample.com", false},
      {{".example.com"}, "example.com", true},
      {{".example.com"}, "a.b.example.com", true},
      {{"*.example.com"}, "api.example.com", true},
      {{"Example.COM"}, "API.example.com", true},
      {{"example.com"}, "example.com.evil.net", false},
      {{"10.0.0.0/8"}, "10.20.30.40", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"192.168.1.0/24"}, "192.168.1.255", true},
      {{"192.168.1.0/24"}, "192.168.2.1", false},
      {{"0.0.0.0/0"}, "8.8.8.8", true},
      {{"10.0.0.0/8"}, "ten.example.com", false},
      {{"fd00::/8"}, "[fd12::1]", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"[2001:db8::1]"}, "2001:db8::1", true},
      {{"10.0.0.0/33"}, "10.0.0.1", false},
      {{"10.0.0.0/x"}, "10.0.0.1", false},
      {{}, "example.com", false},
      {{"", " "}, "example.com", false},
      {{"other.nl", "example.com"}, "example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.bypass, c.host), c.direct)
        << c.host << " against " << (c.bypass.empty() ? "(none)" : c.bypass.front());
  }
}

TEST(Proxy, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LOCALHOST", "app.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"localhost.example.com", "128.0.0.1", "::2", "10.0.0.1", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Proxy, ProxyForAUrl) {
  const FixedProxyResolver resolver(ProxySettings{
      .http_proxy = "http://plain-proxy:8080",
      .https_proxy = "http://user:secret@tls-proxy:3128",
      .bypass = {".intern.nl", "172.16.0.0/12"},
  });
  const struct {
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"https://api.mollie.com/v2/payments", "http://user:secret@tls-proxy:3128"},
      {"HTTPS://API.MOLLIE.COM", "http://user:secret@tls-proxy:3128"},
      {"http://rates.example.org/latest?base=EUR", "http://plain-proxy:8080"},
      {"https://user:pw@host.example.com:8443/x", "http://user:secret@tls-proxy:3128"},
      {"https://books.intern.nl/api", std::nullopt},
      {"https://172.20.1.1:8443/", std::nullopt},
      {"https://[2001:db8::5]:443/", "http://user:secret@tls-proxy:3128"},
      // Fake outside services in tests and local OCR always go direct.
      {"http://127.0.0.1:8081/ocr", std::nullopt},
      {"https://localhost:9443/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      // Not a URL this resolver can place.
      {"ftp://files.example.com/", std::nullopt},
      {"api.mollie.com/v2", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.proxy_for(c.url), c.proxy) << c.url;

  const FixedProxyResolver none(ProxySettings{});
  EXPECT_EQ(none.proxy_for("https://api.mollie.com/"), std::nullopt);
}

TEST(Proxy, EnvironmentResolverAnswersPerUrl) {
  const EnvironmentProxyResolver resolver(
      table_environment({{"HTTPS_PROXY", "proxy.corp:3128"}, {"NO_PROXY", "kvk.nl"}}));
  EXPECT_EQ(resolver.proxy_for("https://api.kvk.nl/zoeken"), std::nullopt);
  EXPECT_EQ(resolver.proxy_for("https://api.stripe.com/v1"), "http://proxy.corp:3128");
  EXPECT_EQ(resolver.proxy_for("http://api.stripe.com/v1"), std::nullopt);
}

}  // namespace
}  // namespace tallvane::platform
