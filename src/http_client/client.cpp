/*
 * Sends one HTTP request per call through libcurl and returns either the whole response in memory
 * or a typed error. Client's verb methods build a ClientRequest and hand it to send, which joins
 * the URL, applies the outbound rule, sets up a fresh curl handle, runs it and turns curl's result
 * into a ClientResponse or ClientError. The outbound rule works twice: check_outbound_url judges
 * the URL text before the transfer, and open_checked_socket judges the resolved address when curl
 * opens a socket. The curl callbacks share state with send through a ConnectGuard and a Transfer
 * on send's stack, so both must live until curl_easy_perform returns. The address classifiers, URL
 * helpers and encoders hold no state of their own.
 */
#include "http_client/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tallvane::http {

namespace {

void ensure_curl_global() {
  // curl_global_init is not thread-safe itself; do it once for the process.
  static std::once_flag once;
  // Later callers wait until the first has finished, so no caller goes on to curl half
  // initialised. Both send and the URL helpers come through here, since the helpers may run before
  // any request.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters from here on let unique_ptr own what curl's C interface hands out, so the early
// returns in send and in the URL checks release it too.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings that curl allocates must go back through curl_free, not free or delete, because curl may
// have its own allocator.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Maps ASCII letters only, whatever the locale, and leaves bytes of multi-byte characters as they
// are.
std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into the caller's text, so the result is valid only as long as that text. Input
// of nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only the name "localhost" itself: a name under ".localhost" is resolved
// like any other and may lead anywhere.
bool is_loopback_host(std::string_view host) {
  return iequals(host, "localhost") || platform::is_loopback_ip(host);
}

// What the connect-time check of one transfer needs: whether loopback is
// allowed (plain http to a loopback host), whether the connections go to a
// proxy, the addresses the caller pinned, and why a connection was refused.
struct ConnectGuard {
  bool loopback_allowed = false;
  bool through_proxy = false;
  // Kept in inet_ntop's form, because open_checked_socket compares them as text with what
  // sockaddr_text gives.
  std::vector<std::string> pinned;
  // Written by open_checked_socket and read by send once the transfer has failed; empty means no
  // address was refused.
  std::string refusal;
};

// Gives the address without its port. A family other than IPv4 or IPv6 gives nullopt, as in
// sockaddr_class, and the socket check then refuses it.
std::optional<std::string> sockaddr_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<AddressClass> sockaddr_class(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // The address is in network byte order, while address_class_v4 compares host-order numbers
    // such as 0x7F000000.
    return address_class_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::uint8_t bytes[16];
    // IPv6 bytes stay in network order, first byte first, which is how address_class_v6 indexes
    // them; no swap is needed.
    std::memcpy(bytes, v6->sin6_addr.s6_addr, sizeof bytes);
    return address_class_v6(bytes);
  }
  return std::nullopt;
}

// The addresses of curl resolve entries ("host:port:addr[,addr...]", a
// leading "+" or "-" allowed), in inet_ntop's form.
std::vector<std::string> pinned_addresses(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (std::string_view entry : entries) {
    const auto first = entry.find(':');
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    // An entry without a second colon, such as the removal form "-host:port", names no address and
    // pins nothing.
    if (second == std::string_view::npos) continue;
    std::string_view list = entry.substr(second + 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      // IPv6 addresses may stand in brackets, which inet_pton does not accept.
      if (one.size() > 2 && one.front() == '[' && one.back() == ']') {
        one = one.substr(1, one.size() - 2);
      }
      const std::string text(one);
      in6_addr v6{};
      in_addr v4{};
      char normal[INET6_ADDRSTRLEN] = {0};
      // Parsed and printed again so that different spellings of one address compare equal. Text
      // that is neither IPv4 nor IPv6 is skipped, and the rest of the list is still read.
      if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        inet_ntop(AF_INET, &v4, normal, sizeof normal);
        out.emplace_back(normal);
      } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        inet_ntop(AF_INET6, &v6, normal, sizeof normal);
        out.emplace_back(normal);
      }
      // The last address has no comma after it; without this stop, npos + 1 would wrap to 0 and
      // the loop would never end.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Called by curl for every socket it opens, with the address it is about to
// connect to: the place where a name that resolves to an internal address,
// or a redirect to one, is caught.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectGuard*>(user);
  // Through a proxy the address here is the proxy's own, not the target's, so the classes of a
  // target do not apply to it.
  if (purpose == CURLSOCKTYPE_IPCXN && !guard->through_proxy) {
    const auto text = sockaddr_text(&address->addr);
    const bool pinned =
        text && std::find(guard->pinned.begin(), guard->pinned.end(), *text) != guard->pinned.end();
    const auto kind = sockaddr_class(&address->addr);
    const bool allowed =
        pinned || (kind && (*kind == AddressClass::public_address ||
                            (*kind == AddressClass::loopback && guard->loopback_allowed)));
    if (!allowed) {
      guard->refusal = "address refused: " + text.value_or("?") +
                       " is a loopback, private or link-local address";
      // curl takes this as a failed connection. The reason is kept in the guard because curl's own
      // error would not tell that the address was refused.
      return CURL_SOCKET_BAD;
    }
  }
  // With a callback installed curl no longer creates the socket itself, so this must do it with
  // the family, type and protocol curl chose. SOCK_CLOEXEC keeps it out of programs the process
  // starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What on_body and on_header gather during one curl_easy_perform; send moves the headers and the
// body out at the end.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  Headers headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit: with a limit of 100 and 90
  // bytes held, a chunk of 10 is taken and one of 11 ends the transfer. curl has already undone
  // the content coding, so decoded bytes count.
  if (t->body.size() + n > t->limit) {
    // curl reports only a write error for this, which kind_of would class as `other`; the flag
    // lets send report too_large.
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // curl passes the status line through the header callback as well, one complete line a call.
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue, a redirect or a proxy CONNECT).
    t->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // Anything but the full count would make curl abort the transfer, so lines that are not stored
  // are still reported as taken.
  return n;
}

// Runs while curl sets up the TLS context. The file is added to the store curl has already filled,
// so the usual authorities remain valid beside it. A file that cannot be loaded fails the
// transfer, which kind_of reports as a tls error.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Groups curl's codes by what a caller can act on. Name resolution counts as connect, for the
// target and the proxy alike, and a code not listed becomes `other`.
ClientErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ClientErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return ClientErrorKind::too_large;
    default:
      return ClientErrorKind::other;
  }
}

// Fields keep their order, and names and values are both encoded: a = "x y" and b = "1&2" give
// "a=x%20y&b=1%262". A space becomes "%20", not "+".
std::string form_encode(const FormBody& form) {
  std::string out;
  for (const auto& [name, value] : form.fields) {
    // After the first field `out` holds at least its "=", so the test also separates fields
    // correctly when a name and value are empty.
    if (!out.empty()) out += '&';
    out += percent_encode_component(name);
    out += '=';
    out += percent_encode_component(value);
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

ClientError error(ClientErrorKind kind, std::string message) {
  return ClientError{kind, std::move(message)};
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be negative, and `c >> 4` would then index outside kHex. As unsigned, the
    // UTF-8 bytes C3 A9 of "é" become "%C3%A9": 0xC3 >> 4 is 12, 'C', and 0xC3 & 0x0F is 3, '3'.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  if (base.empty()) return std::string(path);
  std::string out(base);
  const bool base_slash = out.back() == '/';
  const bool path_slash = path.front() == '/';
  if (base_slash && path_slash) {
    path.remove_prefix(1);
  } else if (!base_slash && !path_slash) {
    out += '/';
  }
  out += path;
  return out;
}

// Accepts one label, not a dotted name: 1 to 63 ASCII letters, digits or hyphens, with no hyphen
// at either end. "a-b" passes; "-a", "a.b" and "a_b" do not.
bool is_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns the host in lower case as curl's parser sees it, or an empty string when the URL cannot
// be parsed or has no host.
std::string url_host(std::string_view url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return "";
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return "";
  // The temporary CurlString lives to the end of this statement, so curl's string is freed after
  // lower_copy has made its copy.
  return lower_copy(CurlString(raw).get());
}

AddressClass address_class_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x7F000000, 8)) return AddressClass::loopback;
  if (in(0x00000000, 8) ||   // "this network": 0.0.0.0 reaches the host itself
      in(0x0A000000, 8) ||   // private
      in(0x646464C8, 32) ||  // 100.100.100.200, a cloud metadata service
      in(0xA9FE0000, 16) ||  // link-local, 169.254.169.254 metadata
      in(0xAC100000, 12) ||  // private
      in(0xC0000000, 24) ||  // protocol assignments
      in(0xC0A80000, 16) ||  // private
      in(0xC6120000, 15) ||  // benchmarking
      in(0xE0000000, 3)) {   // multicast, reserved, broadcast
    return AddressClass::internal;
  }
  return AddressClass::public_address;
}

AddressClass address_class_v6(const std::uint8_t (&b)[16]) {
  const auto zero = [&b](int from, int to) {
    // The range is half open: `from` is included, `to` is not.
    return std::all_of(b + from, b + to, [](std::uint8_t x) { return x == 0; });
  };
  const auto embedded_v4 = [&b](int at) {
    return address_class_v4((std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                            (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]});
  };
  if (zero(0, 15) && b[15] == 1) return AddressClass::loopback;
  if (zero(0, 16)) return AddressClass::internal;
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return embedded_v4(12);  // v4-mapped
  if (zero(0, 12)) return embedded_v4(12);                                    // v4-compatible
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) {
    return embedded_v4(12);  // NAT64
  }
  if (b[0] == 0x20 && b[1] == 0x02) return embedded_v4(2);                   // 6to4
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::internal;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return AddressClass::internal;  // link/site-local
  if (b[0] == 0xFF) return AddressClass::internal;                           // multicast
  return AddressClass::public_address;
}

// Takes a literal address, in brackets or not; a host name gives nullopt, which means "not an
// address" and not "public".
std::optional<AddressClass> address_class(std::string_view ip) {
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return address_class_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, v6.s6_addr, sizeof bytes);
    return address_class_v6(bytes);
  }
  return std::nullopt;
}

std::expected<void, std::string> check_outbound_url(std::string_view url) {
  constexpr std::string_view kRule = "address must use https, or http to a loopback host";
  // Looked at before curl parses the text, so the answer does not depend on how a parser would
  // treat such characters. Bytes above 0x7f pass this step.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') {
      return std::unexpected(std::string("invalid URL: blank, control character or backslash"));
    }
  }
  ensure_curl_global();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("invalid URL"));
  const std::string text(url);
  // Parsed by curl itself, so the check sees the host that curl would reach.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL"));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: no scheme"));
  }
  // The scheme is copied and its buffer freed in this statement; `raw` is then cleared for the
  // next call.
  const std::string scheme = lower_copy(CurlString(raw).get());
  raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: no host"));
  }
  const std::string host = CurlString(raw).get();
  if (host.empty()) return std::unexpected(std::string("invalid URL: no host"));
  if (scheme == "https") {
    // curl has already turned the numeric forms of an IPv4 host into dotted
    // decimal, so "2130706433" is judged here as 127.0.0.1.
    const auto kind = address_class(host);
    // A name other than localhost has no class yet and passes; where it leads is known only once
    // it is resolved, which open_checked_socket then judges.
    if (iequals(host, "localhost") || (kind && *kind != AddressClass::public_address)) {
      return std::unexpected(
          std::string("address must not be a loopback, private or link-local address"));
    }
    return {};
  }
  if (scheme == "http" && is_loopback_host(host)) return {};
  return std::unexpected(std::string(kRule));
}

// The connect limit is lowered to the whole timeout when it is longer: a timeout of 2 s with a
// connect limit of 5 s gives 2 s for both.
ClientOptions outside_service_options(std::chrono::milliseconds timeout) {
  ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  options.proxy_resolver = std::make_shared<const platform::EnvironmentProxyResolver>();
  return options;
}

Client::Client(ClientOptions options, std::string base_url)
    : options_(std::move(options)), base_url_(std::move(base_url)) {}

// With a base URL set, the argument is treated as a path below it even when it is a complete URL;
// with an empty base it is used as given.
std::string Client::url_for(std::string_view url) const { return join_url(base_url_, url); }

ClientResult Client::get(std::string_view url, Headers headers) const {
  return send(ClientRequest{"GET", std::string(url), std::move(headers), {}, {}});
}
ClientResult Client::del(std::string_view url, Headers headers) const {
  return send(ClientRequest{"DELETE", std::string(url), std::move(headers), {}, {}});
}
ClientResult Client::post(std::string_view url, RequestBody body, Headers headers) const {
  return send(ClientRequest{"POST", std::string(url), std::move(headers), std::move(body), {}});
}
ClientResult Client::put(std::string_view url, RequestBody body, Headers headers) const {
  return send(ClientRequest{"PUT", std::string(url), std::move(headers), std::move(body), {}});
}
ClientResult Client::patch(std::string_view url, RequestBody body, Headers headers) const {
  return send(ClientRequest{"PATCH", std::string(url), std::move(headers), std::move(body), {}});
}

// What belongs to one transfer lives in locals here and the client's options are only read. A new
// handle for each call also means that no connection is kept for the next one. The option strings,
// lists and buffers given to curl must outlive curl_easy_perform where curl keeps only a pointer.
ClientResult Client::send(ClientRequest request) const {
  ensure_curl_global();
  const std::string url = url_for(request.url);
  if (options_.enforce_outbound_rule) {
    // Judges the joined URL, the same text curl is given below, so the base URL is covered too.
    if (auto ok = check_outbound_url(url); !ok) {
      return std::unexpected(error(ClientErrorKind::other, ok.error()));
    }
  }
  const std::string method = upper_copy(request.method);
  // The method goes into the request line as written, where a blank or line break would end it
  // early.
  if (method.empty() || has_line_break(method) || method.find(' ') != std::string::npos) {
    return std::unexpected(error(ClientErrorKind::other, "invalid request method"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(error(ClientErrorKind::other, "could not create a curl handle"));
  CURL* h = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.limit = options_.max_response_bytes;

  // curl copies string options such as this one. It does not copy the error buffer, the callback
  // data, the lists or the POST data.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Keeps curl to HTTP even when the outbound rule is off: a "file:" or "ftp:" URL fails.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Verification is set explicitly and never turned off.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options_.extra_ca_file) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*options_.extra_ca_file);
    // A cached store would carry the added authority over to other transfers.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  for (const auto& entry : options_.resolve) {
    curl_slist* next = curl_slist_append(resolve_list.get(), entry.c_str());
    if (next == nullptr) return std::unexpected(error(ClientErrorKind::other, "out of memory"));
    (void)resolve_list.release();
    // Appending returns the same head once the list has one, so the old pointer is released first;
    // reset alone would free the list just extended. On failure above, the old list is still owned
    // and is freed on return.
    resolve_list.reset(next);
  }
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
  // An explicit proxy wins over the resolver. An empty string counts as explicit: the resolver is
  // not asked and the connection is direct.
  std::optional<std::string> proxy = options_.proxy;
  if (!proxy && options_.proxy_resolver) proxy = options_.proxy_resolver->proxy_for(url);
  ConnectGuard guard;
  if (options_.enforce_outbound_rule) {
    const std::string host = url_host(url);
    // Loopback is opened up for this transfer only when the URL itself is plain http to a loopback
    // host.
    guard.loopback_allowed = lower_copy(url).starts_with("http:") && is_loopback_host(host);
    guard.through_proxy =
        proxy && !proxy->empty() && !platform::bypasses_proxy(options_.no_proxy, host);
    guard.pinned = pinned_addresses(options_.resolve);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
  }
  // An empty proxy keeps curl from reading the proxy environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  std::string no_proxy;
  for (const auto& host : options_.no_proxy) {
    if (!no_proxy.empty()) no_proxy += ',';
    no_proxy += host;
  }
  if (!no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    // Plain http is allowed only to loopback; a redirect could go anywhere.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can undo
  // Lets curl stop early when the announced length is already too big. The limit in on_body is
  // still needed for bodies of unknown length and for compressed ones that grow when decoded.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.max_response_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  // Headers: the caller's, then those the body and the auth imply unless the
  // caller set them. Line breaks would let a value smuggle in more headers.
  std::vector<std::string> lines;
  // A flag and not an early return, because the lambda cannot return from send; it is looked at
  // once the auth and body headers have been added as well.
  bool header_invalid = false;
  auto add_header = [&](std::string_view name, std::string_view value) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find_first_of(": ") != std::string_view::npos) {
      // A name with a colon or blank is refused because curl takes a whole line and would split it
      // at another place.
      header_invalid = true;
      return;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    lines.push_back(value.empty() ? std::string(name) + ";"
                                  : std::string(name) + ": " + std::string(value));
  };
  for (const auto& [name, value] : request.headers.entries()) add_header(name, value);
  const bool has_type = request.headers.has("content-type");
  if (const auto* bearer = std::get_if<BearerAuth>(&request.auth);
      bearer && !request.headers.has("authorization")) {
    add_header("Authorization", "Bearer " + bearer->token);
  }
  // curl builds the Basic header itself from the user and password, so none is added to `lines`.
  if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, basic->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, basic->password.c_str());
  }

  // Body and method.
  std::string payload;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    // `payload` is declared outside these branches because curl keeps only a pointer to it and
    // reads it during the transfer.
    payload = json->json;
    if (!has_type) add_header("Content-Type", "application/json");
  } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
    payload = form_encode(*form);
    if (!has_type) add_header("Content-Type", "application/x-www-form-urlencoded");
  } else if (const auto* raw = std::get_if<RawBody>(&request.body)) {
    payload = raw->bytes;
    if (!has_type) add_header("Content-Type", raw->content_type);
  } else if (const auto* multi = std::get_if<MultipartBody>(&request.body)) {
    // A failed init gives null, for which curl_mime_addpart returns null as well, so the check in
    // the loop covers it. Multipart gets no Content-Type here: curl writes it, as only curl knows
    // the boundary.
    mime.reset(curl_mime_init(h));
    for (const auto& part : multi->parts) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      // curl_mime_data takes the length and copies the bytes, so a part may hold zero bytes.
      if (p == nullptr || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, part.data.data(), part.data.size()) != CURLE_OK ||
          (part.file_name && curl_mime_filename(p, part.file_name->c_str()) != CURLE_OK) ||
          (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK)) {
        return std::unexpected(error(ClientErrorKind::other, "could not build the multipart body"));
      }
    }
  }
  if (header_invalid) {
    return std::unexpected(error(ClientErrorKind::other, "invalid request header"));
  }
  // "Expect:" removes the header: waiting for "100 Continue" only adds a
  // round trip with the servers we talk to.
  lines.emplace_back("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return std::unexpected(error(ClientErrorKind::other, "out of memory"));
    (void)header_list.release();
    header_list.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  // HEAD needs its own option: sent as a custom method, curl would wait for a body that never
  // comes. A body set on a HEAD request is not sent.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (mime) {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (has_body || method == "POST") {
      // The size is given explicitly because the payload may contain zero bytes, at which curl
      // would otherwise stop counting. A POST without a body also comes here and sends a length of
      // 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    }
    // Replaces only the method word; how the body is sent was settled above. A PUT with JSON is
    // thus curl's POST under another name, and a DELETE without a body its GET.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // Asked before the general mapping, since the limit can show up as a write error from on_body
    // or as curl's own size error.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(error(
          ClientErrorKind::too_large,
          "response body larger than " + std::to_string(options_.max_response_bytes) + " bytes"));
    }
    // The refusal is read only after a failure, so a refused address does not spoil a transfer
    // that succeeded on another address of the same host.
    if (!guard.refusal.empty()) {
      return std::unexpected(error(ClientErrorKind::other, std::move(guard.refusal)));
    }
    // The error buffer has details such as the host name, but curl does not fill it for every
    // error; the fixed text of the code stands in then.
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    return std::unexpected(error(kind_of(code), std::move(message)));
  }

  // An answer such as 404 or 500 is a success here: the caller gets its status, headers and body,
  // and errors are left for transfers that failed. After redirects the status is that of the last
  // response.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ClientResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace tallvane::http
