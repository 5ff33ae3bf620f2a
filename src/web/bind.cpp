#include "web/bind.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "web/config.hpp"

namespace tallvane::web {

std::uint16_t parse_port(std::optional<std::string_view> value) {
  if (!value) return kDefaultPort;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPort;
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(text);
  std::array<char, INET6_ADDRSTRLEN> out{};

  in_addr v4{};
  if (::inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out.data(), out.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return IpAddress{false, out.data(), bytes[0] == 127};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, input.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, out.data(), out.size());
    static constexpr in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    const bool loopback = std::memcmp(&v6, &kLoopback, sizeof v6) == 0;
    return IpAddress{true, out.data(), loopback};
  }
  return std::nullopt;
}

std::string ListenAddress::text() const {
  return ip.v6 ? fmt::format("[{}]:{}", ip.text, port) : fmt::format("{}:{}", ip.text, port);
}

std::expected<ListenAddress, std::string> listen_address(const platform::EnvLookup& env) {
  const auto port_text = env_text(env, "PORT");
  const std::uint16_t port =
      parse_port(port_text ? std::optional<std::string_view>(*port_text) : std::nullopt);
  const std::string bind =
      env_text(env, "TALLVANE_BIND").value_or(std::string(kDefaultBindAddress));
  auto ip = parse_ip_address(bind);
  if (!ip) return std::unexpected(fmt::format("invalid IP address syntax: '{}'", bind));
  return ListenAddress{*std::move(ip), port};
}

bool bind_is_loopback(const platform::EnvLookup& env) {
  auto address = listen_address(env);
  return address && address->ip.loopback;
}

void announce(const ListenAddress& address) {
  auto& log = core::log::get("tallvane");
  const std::string text = address.text();
  if (address.ip.loopback) {
    log.info("Server listening on http://{}", text);
    log.info("Open http://{} in your browser", text);
  } else {
    log.warn(
        "Server bound on {} (not loopback) — exposed to network. Use a reverse proxy with TLS "
        "for remote access. Set TALLVANE_BIND=127.0.0.1 to restrict to localhost-only.",
        text);
  }
}

}  // namespace tallvane::web
