// The outgoing HTTP client (libcurl), one easy handle per call: connect and
// total time-outs, User-Agent "Tallvane/0.95.25", TLS verification that cannot
// be switched off, an explicit proxy, a response size limit, no redirects
// unless asked. Used by every module that talks to an outside service. A
// Client holds only settings; send() may run on any thread, concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_client/headers.hpp"
#include "platform/proxy.hpp"

namespace tallvane::http {

inline constexpr std::string_view kUserAgent = "Tallvane/0.95.25";

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of the request to the end of the response body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string user_agent{kUserAgent};
  // Proxy URL ("http://proxy:3128"); none means a direct connection (the
  // environment's proxy variables are not read here: the caller resolves).
  std::optional<std::string> proxy;
  // Hosts reached without the proxy ("localhost", ".example.nl").
  std::vector<std::string> no_proxy;
  // Used when `proxy` is unset: asked per request for the proxy of its URL
  // (the system settings, through the platform layer). Null: direct.
  std::shared_ptr<const platform::ProxyResolver> proxy_resolver;
  // A PEM file of certificate authorities trusted in addition to the
  // system's (for tests with their own CA). Verification itself stays on.
  std::optional<std::string> extra_ca_file;
  // Fixed name answers ("host:port:address", curl's resolve form) used instead
  // of DNS: lets a test serve a certificate's host name on loopback. The
  // addresses named here are the caller's own choice: the connect-time check
  // lets them through.
  std::vector<std::string> resolve;
  // Larger response bodies (after content decoding) fail with too_large.
  std::size_t max_response_bytes = 32 * 1024 * 1024;
  // Redirects are followed only when asked, at most `max_redirects`, and only
  // to https addresses.
  bool follow_redirects = false;
  long max_redirects = 5;
  // Refuse addresses that break the outbound rule: check_outbound_url before
  // connecting, then, on every connection the transfer opens (redirects
  // included), the address the name resolved to: a public address, or a
  // loopback one when the URL is plain http to a loopback host. A connection
  // through a proxy is the proxy's, which the administrator chose.
  bool enforce_outbound_rule = true;
};

struct BasicAuth {
  std::string user;
  std::string password;
};
struct BearerAuth {
  std::string token;
};

struct JsonBody {
  std::string json;  // serialised; sent as application/json
};
// application/x-www-form-urlencoded fields, in order.
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};
struct RawBody {
  std::string bytes;
  std::string content_type = "application/octet-stream";
};
// multipart/form-data; parts with a file name are sent as file parts.
struct MultipartBody {
  struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
  };
  std::vector<Part> parts;
};
using RequestBody = std::variant<std::monostate, JsonBody, FormBody, RawBody, MultipartBody>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute, or a path joined to the client's base URL
  Headers headers;
  RequestBody body;
  std::variant<std::monostate, BasicAuth, BearerAuth> auth;
};

struct ClientResponse {
  int status = 0;
  Headers headers;   // of the final response
  std::string body;  // content-encoding already undone

  bool ok() const { return status >= 200 && status <= 299; }
};

enum class ClientErrorKind { timeout, connect, tls, too_large, other };

struct ClientError {
  ClientErrorKind kind;
  std::string message;  // libcurl's reason text, or ours for limits and refusals
};

using ClientResult = std::expected<ClientResponse, ClientError>;

class Client {
 public:
  explicit Client(ClientOptions options = {}, std::string base_url = {});

  ClientResult send(ClientRequest request) const;

  ClientResult get(std::string_view url, Headers headers = {}) const;
  ClientResult del(std::string_view url, Headers headers = {}) const;
  ClientResult post(std::string_view url, RequestBody body, Headers headers = {}) const;
  ClientResult put(std::string_view url, RequestBody body, Headers headers = {}) const;
  ClientResult patch(std::string_view url, RequestBody body, Headers headers = {}) const;

  // The URL a request for `url` goes to: `url` itself when there is no base
  // URL, else base and path joined with exactly one '/'.
  std::string url_for(std::string_view url) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::string base_url_;
};

// The settings every client of an outside service is built with: the given
// total time-out (15, 20 or 30 seconds by provider), the User-Agent, and the
// system proxy settings. Build a client per call with them.
ClientOptions outside_service_options(std::chrono::milliseconds timeout);

// Joins a base URL and a path with exactly one '/' between them; an empty
// path gives the base unchanged.
std::string join_url(std::string_view base, std::string_view path);

// Every byte other than A-Z, a-z, 0-9, '-', '.', '_' and '~' as %XX (upper
// case), on the UTF-8 bytes: for values put into a path or query.
std::string percent_encode_component(std::string_view text);

// The rule for outbound addresses taken from settings: https to any host that
// is not an internal address (address_class), or http only to a loopback host
// (localhost, 127.0.0.0/8, [::1]). A numeric host in any form curl reads
// ("2130706433", "0x7f000001", "127.1") is judged as the address it means.
// Names are not resolved here: the client checks the address it connects to.
// The error text does not repeat the URL, which may carry credentials.
std::expected<void, std::string> check_outbound_url(std::string_view url);

// The host of an absolute URL as curl reads it, lower-cased (numeric IPv4
// forms in dotted decimal, IPv6 in brackets); "" when it does not parse.
std::string url_host(std::string_view url);

// 1 to 63 letters, digits and hyphens, not starting or ending with a hyphen:
// one label of a host name.
bool is_dns_label(std::string_view text);

// How the outbound rule sees an address. loopback: 127.0.0.0/8, ::1.
// internal: private, link-local and other local-use ranges and the cloud
// metadata services: 0.0.0.0/8, 10/8, 169.254/16 (169.254.169.254 among
// them), 100.100.100.200, 172.16/12, 192.0.0/24, 192.168/16, 198.18/15,
// multicast and 240/4; ::, fc00::/7 (fd00:ec2::254 among them), fe80::/10,
// fec0::/10, ff00::/8. An IPv6 address that carries an IPv4 one (v4-mapped,
// v4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by it.
enum class AddressClass { loopback, internal, public_address };
AddressClass address_class_v4(std::uint32_t address);  // host byte order
AddressClass address_class_v6(const std::uint8_t (&address)[16]);
// The class of an IP address text (IPv4 dotted, IPv6 with or without
// brackets); none when the text is not an IP address.
std::optional<AddressClass> address_class(std::string_view ip);

}  // namespace tallvane::http
