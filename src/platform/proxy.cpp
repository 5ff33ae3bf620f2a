/*
 * Decides whether a request goes through a proxy and which one. The URL is cut down to scheme and
 * host, loopback hosts leave early, and the settings are then fetched and the host is held against
 * the bypass entries. Hosts and entries that parse as IP addresses are compared as bytes, the
 * others as lower-case names, and the two kinds do not match each other. The environment resolver
 * reads its variables afresh on each call and keeps no cache.
 */
#include "platform/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tallvane::platform {
namespace {

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address as 16 bytes (IPv4 in the first 4) and its bit length; nullopt for a name.
struct Address {
  // Starts zeroed, so the 12 bytes an IPv4 address leaves unused are equal in any two of them and
  // whole arrays can be compared.
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// inet_pton takes IPv4 only as four dotted decimal numbers, so a short form such as "127.1" counts
// as a name here.
std::optional<Address> parse_ip(std::string_view text) {
  const std::string s(strip_brackets(text));
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

bool in_network(const Address& ip, const Address& net, int prefix) {
  if (ip.bits != net.bits || prefix < 0 || prefix > net.bits) return false;
  for (int i = 0; i < prefix; ++i) {
    const int byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
  }
  return true;
}

bool entry_covers(std::string_view entry, std::string_view host, const std::optional<Address>& ip) {
  entry = trim(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = parse_ip(entry.substr(0, slash));
    int prefix = -1;
    const std::string_view p = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (!net || !ip || ec != std::errc() || end != p.data() + p.size()) return false;
    return in_network(*ip, *net, prefix);
  }
  if (const auto entry_ip = parse_ip(entry)) {
    return ip && ip->bits == entry_ip->bits && ip->bytes == entry_ip->bytes;
  }
  if (ip) return false;
  // Two steps: "*.example.com" becomes ".example.com", then "example.com", so all three spellings
  // also cover the bare domain.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  const std::string e = lowered(entry);
  const std::string h = lowered(host);
  if (h == e) return true;
  // The character before the suffix must be a dot: "a.example.com" has one at 13 - 11 - 1 = 1 and
  // is covered, "notexample.com" has 't' at 2 and is not. The size test keeps the index from going
  // below zero.
  return h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.';
}

// Splits at commas and semicolons alike and drops blank items, so "a,, b;" gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t at = text.find_first_of(",;");
    const std::string_view item = trim(text.substr(0, at));
    if (!item.empty()) out.emplace_back(item);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// The first of the names that is set to a non-empty value.
std::optional<std::string> first_set(const EnvLookup& env,
                                     std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // A variable that is set but blank is passed over, so the next name still gets its turn.
    if (auto v = env(n); v && !trim(*v).empty()) return std::string(trim(*v));
  }
  return std::nullopt;
}

// "proxy:3128" -> "http://proxy:3128"; a value with a scheme stays as it is.
std::string with_scheme(std::string v) {
  if (v.find("://") == std::string::npos) v.insert(0, "http://");
  return v;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts{lowered(url.substr(0, colon)), {}};
  std::string_view rest = url.substr(colon + 3);
  // The path, query and fragment go first, because an '@' or ':' in them must not be taken for
  // part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(rest.substr(1, close - 1));
  } else {
    parts.host = std::string(rest.substr(0, rest.find(':')));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace

bool is_loopback_ip(std::string_view host) {
  const auto ip = parse_ip(host);
  if (!ip) return false;
  if (ip->bits == 32) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lowered(strip_brackets(host));
  return h == "localhost" || h.ends_with(".localhost") || is_loopback_ip(h);
}

bool bypasses_proxy(std::span<const std::string> bypass, std::string_view host) {
  host = strip_brackets(host);
  // Parsed once here and shared by all entries.
  const auto ip = parse_ip(host);
  for (const std::string& entry : bypass) {
    if (entry_covers(entry, host, ip)) return true;
  }
  return false;
}

std::optional<std::string> ProxyResolver::proxy_for(std::string_view url) const {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  // Checked before settings(), so no configuration can send loopback traffic to a proxy.
  if (is_loopback_host(parts->host)) return std::nullopt;
  ProxySettings s = settings();
  std::optional<std::string> proxy;
  if (parts->scheme == "https") proxy = std::move(s.https_proxy);
  if (parts->scheme == "http") proxy = std::move(s.http_proxy);
  if (!proxy || bypasses_proxy(s.bypass, parts->host)) return std::nullopt;
  return proxy;
}

ProxySettings EnvironmentProxyResolver::settings() const {
  ProxySettings s;
  if (auto v = first_set(env_, {"https_proxy", "HTTPS_PROXY"})) s.https_proxy = with_scheme(*v);
  if (auto v = first_set(env_, {"http_proxy", "HTTP_PROXY"})) s.http_proxy = with_scheme(*v);
  if (auto v = first_set(env_, {"no_proxy", "NO_PROXY"})) s.bypass = split_list(*v);
  return s;
}

}  // namespace tallvane::platform
