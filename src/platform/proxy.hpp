// platform::ProxyResolver — the system's proxy settings for outgoing HTTP.
//
// The answer has the shape the Windows settings give (a proxy per scheme or
// none, and a list of hosts that go direct); on Linux it comes from the
// environment (https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY, no_proxy/NO_PROXY,
// lower case first). Loopback hosts always go direct. Thread-safety: const calls
// from any thread. Proxy URLs may carry credentials: never log them whole.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace tallvane::platform {

struct ProxySettings {
  std::optional<std::string> http_proxy;   // for http:// URLs
  std::optional<std::string> https_proxy;  // for https:// URLs
  // Entries that go direct: "*" (everything), a host or domain ("example.com" and
  // ".example.com" both cover its subdomains; "*.example.com" likewise), an IP
  // address, or an IP network in CIDR form ("10.0.0.0/8", "fd00::/8").
  std::vector<std::string> bypass;
};

// Whether `host` (a name or an IP address, IPv6 with or without brackets) is one that
// `bypass` sends direct. Names compare without regard to ASCII case.
bool bypasses_proxy(std::span<const std::string> bypass, std::string_view host);

// An IP address in 127.0.0.0/8, or ::1 (IPv6 with or without brackets); never a name.
bool is_loopback_ip(std::string_view host);

// "localhost", names under ".localhost", and is_loopback_ip.
bool is_loopback_host(std::string_view host);

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;

  virtual ProxySettings settings() const = 0;

  // The proxy URL for a request to `url`, or nullopt for a direct connection: none is
  // configured for its scheme, its host is bypassed or loopback, or the URL has no host.
  std::optional<std::string> proxy_for(std::string_view url) const;
};

class EnvironmentProxyResolver final : public ProxyResolver {
 public:
  explicit EnvironmentProxyResolver(EnvLookup env = process_environment()) : env_(std::move(env)) {}
  ProxySettings settings() const override;

 private:
  EnvLookup env_;
};

// Settings fixed at construction: for tests and for callers that take them elsewhere.
class FixedProxyResolver final : public ProxyResolver {
 public:
  explicit FixedProxyResolver(ProxySettings s) : settings_(std::move(s)) {}
  ProxySettings settings() const override { return settings_; }

 private:
  ProxySettings settings_;
};

}  // namespace tallvane::platform
