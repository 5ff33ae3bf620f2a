// web bind — where the server listens: PORT and TALLVANE_BIND read into one
// socket address, its text form, whether it is loopback, and the log lines
// that announce it before the listener is bound. Pure apart from announce(),
// which only logs; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace tallvane::web {

inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";
inline constexpr std::string_view kInvalidBindMessage =
    "TALLVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)";

// PORT: an optional single "+", then only decimal digits, at most 65535.
// Anything else (unset included) gives 8080, without a message.
std::uint16_t parse_port(std::optional<std::string_view> value);

struct IpAddress {
  bool v6 = false;
  std::string text;  // the canonical form ("::1", not "0:0:0:0:0:0:0:1")
  bool loopback = false;  // 127.0.0.0/8, or exactly ::1 (a v4-mapped address is not)
};

// An IPv4 address in dotted-decimal form or an IPv6 address without brackets
// or zone, exactly as written (no trimming); nullopt for anything else, host
// names included.
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct ListenAddress {
  IpAddress ip;
  std::uint16_t port = kDefaultPort;

  // "127.0.0.1:8080", "[::1]:8080".
  std::string text() const;
};

// From PORT and TALLVANE_BIND (default 127.0.0.1). The error is the
// description of a TALLVANE_BIND that is no IP address.
std::expected<ListenAddress, std::string> listen_address(const platform::EnvLookup& env);

// Whether the configured bind address is loopback; false when it is invalid
// (start-up then ends before it serves anything).
bool bind_is_loopback(const platform::EnvLookup& env);

// Logs where the server will listen: for loopback "Server listening on
// http://{}" and "Open http://{} in your browser"; otherwise the warning that
// the server is exposed to the network.
void announce(const ListenAddress& address);

}  // namespace tallvane::web
