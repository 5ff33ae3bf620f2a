/*
 * Fetches what is needed to talk to one sign-in provider and trades an authorization code for its
 * ID token. discover_oidc_provider checks both given URLs, reads the discovery document, judges
 * the endpoints it names, and only then fetches the key set and draws a PKCE pair.
 * exchange_authorization_code later posts to the token endpoint held in that result, so it relies
 * on discovery having judged the address. Both build their HTTP client from the shared network
 * settings, which are copied under a mutex. Failures come back as text, except in
 * validate_issuer_url, which answers with a domain error and works without the network.
 */
#include "identity/oidc_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"

namespace tallvane::identity {

namespace {

// Discovery documents, key sets and token answers are small.
constexpr std::size_t kMaxOidcAnswerBytes = 1024 * 1024;

// Built on first use, so it works whatever the order in which static objects elsewhere are
// initialised. Code that touches oidc_settings_slot must hold this mutex, because the slot is
// handed out as a bare reference.
std::mutex& oidc_settings_mutex() {
  static std::mutex m;
  return m;
}
OidcNetworkSettings& oidc_settings_slot() {
  static OidcNetworkSettings settings;
  return settings;
}

// Works on a copy of the settings, so the lock is released before the client is built and a later
// change does not reach a client that exists already.
http::Client oidc_http_client() {
  const OidcNetworkSettings settings = oidc_network_settings();
  http::ClientOptions options = http::outside_service_options(settings.total_timeout);
  // The connect limit may not exceed the total one: with a total shortened to 2 s and the default
  // connect limit of 10 s, connecting gets 2 s.
  options.connect_timeout = std::min(settings.connect_timeout, settings.total_timeout);
  options.extra_ca_file = settings.extra_ca_file;
  options.resolve = settings.resolve;
  // The endpoint checks judge the URL as written; following a redirect would carry the request to
  // an address they never saw.
  options.follow_redirects = false;
  options.enforce_outbound_rule = true;
  options.max_response_bytes = kMaxOidcAnswerBytes;
  return http::Client(std::move(options));
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The second dot-separated field of a host read as 0..255 (digits with an
// optional leading "+"); none when it does not read so.
std::optional<unsigned> issuer_host_second_octet(std::string_view host) {
  const auto first_dot = host.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view field = host.substr(first_dot + 1);
  field = field.substr(0, field.find('.'));
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping here also keeps `value` from overflowing on a long run of digits: it is at most 255
    // before the next multiplication by ten.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// Judges the text alone and expects a lower-case host without port. The prefixes are compared as
// text, so a name such as "10.example.com" counts as local too.
bool issuer_host_is_local(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal"}) {
    if (host.ends_with(suffix)) return true;
  }
  for (std::string_view prefix : {"127.", "10.", "0.", "192.168.", "169.254."}) {
    if (host.starts_with(prefix)) return true;
  }
  if (host.starts_with("172.")) {
    const auto second = issuer_host_second_octet(host);
    if (second && *second >= 16 && *second <= 31) return true;
  }
  return false;
}

// Only the URL's side is lowered, so `scheme_and_slashes` must be given in lower case.
bool starts_with_scheme(std::string_view url, std::string_view scheme_and_slashes) {
  return url.size() >= scheme_and_slashes.size() &&
         core::ascii_lowercase(url.substr(0, scheme_and_slashes.size())) == scheme_and_slashes;
}

// Whether `url` is https on the issuer's host; plain http only when the
// issuer itself is plain http on a loopback host (a provider on this machine).
bool on_issuer_host(std::string_view issuer_url, std::string_view url) {
  const std::string issuer_host = http::url_host(issuer_url);
  if (issuer_host.empty() || http::url_host(url) != issuer_host) return false;
  if (starts_with_scheme(url, "https://")) return true;
  return starts_with_scheme(url, "http://") && starts_with_scheme(issuer_url, "http://") &&
         http::check_outbound_url(issuer_url).has_value();
}

// The members this code needs from the provider's metadata. They are the provider's own claims
// until discover_oidc_provider has compared the issuer and judged the endpoints.
struct DiscoveryDocument {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

core::json::Result<DiscoveryDocument> read_discovery_document(core::json::Value v) {
  DiscoveryDocument d;
  core::json::RecordReader r("ProviderMetadata");
  r.required("issuer", d.issuer);
  r.required("authorization_endpoint", d.authorization_endpoint);
  r.required("token_endpoint", d.token_endpoint);
  r.required("jwks_uri", d.jwks_uri);
  return r.read(v, d);
}

// Success and error answers share this one shape, so each member is optional and
// exchange_authorization_code decides which kind it got.
struct TokenAnswer {
  std::optional<std::string> id_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

core::json::Result<TokenAnswer> read_token_answer(core::json::Value v) {
  TokenAnswer t;
  core::json::RecordReader r("TokenResponse");
  r.optional("id_token", t.id_token);
  r.optional("error", t.error);
  r.optional("error_description", t.error_description);
  return r.read(v, t);
}

// Turns a whole text into one record. Parsing hands back no error to test at once; trouble is
// taken from reading the record and then from what follows it, so a valid object with extra text
// behind it is refused as well.
template <class Record, class Reader>
std::expected<Record, std::string> read_oidc_json(std::string_view text, Reader reader) {
  core::json::Document doc = core::json::Document::parse(text);
  auto record = reader(doc.root());
  if (!record) return std::unexpected(record.error().to_string());
  if (auto trailing = doc.trailing_error()) return std::unexpected(trailing->to_string());
  return std::move(*record);
}

// A fetched JSON document: a 2xx answer is required.
std::expected<std::string, std::string> fetch_oidc_document(const http::Client& client,
                                                            const std::string& url,
                                                            std::string_view what) {
  http::Headers headers;
  headers.set("Accept", "application/json");
  auto response = client.get(url, std::move(headers));
  if (!response) return std::unexpected(std::string(what) + ": " + response.error().message);
  if (!response->ok()) {
    return std::unexpected(std::string(what) + ": HTTP status " + std::to_string(response->status));
  }
  return std::move(response->body);
}

}  // namespace

storage::Result<void> validate_issuer_url(std::string_view issuer_url) {
  const auto refuse = [] {
    return storage::fail(storage::DomainError::validation("error.oauth.invalid_issuer_url"));
  };
  constexpr std::string_view kPrefix = "https://";
  if (!issuer_url.starts_with(kPrefix)) return refuse();
  const std::string_view rest = issuer_url.substr(kPrefix.size());
  // User information ("user@host") and bracketed (IPv6) hosts are not
  // judged by their text: refused.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@[]\\") != std::string_view::npos) return refuse();
  const std::string host = core::ascii_lowercase(rest.substr(0, rest.find_first_of("/?:#")));
  if (issuer_host_is_local(host)) return refuse();
  // A numeric host in another form ("2130706433", "0x7f000001", "127.1") is
  // judged as the address it means.
  const auto address = http::address_class(http::url_host(issuer_url));
  if (address && *address != http::AddressClass::public_address) return refuse();
  return {};
}

// Goes through the text from left to right: scheme, forbidden characters, then host and port for
// http and https. The first problem found decides the message.
std::expected<void, std::string> check_absolute_url(std::string_view text) {
  const auto colon = text.find(':');
  // An empty scheme has to be turned away before `scheme[0]` is read below.
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("relative URL without a base");
  }
  const std::string_view scheme = text.substr(0, colon);
  const bool letter_first =
      (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  for (char c : scheme) {
    if (!letter_first || !is_scheme_char(c)) return std::unexpected("relative URL without a base");
  }
  for (char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and
    // would wrongly count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) {
      return std::unexpected("invalid character");
    }
  }
  const std::string lower_scheme = core::ascii_lowercase(scheme);
  // Other schemes, such as "urn:", need not have a host, so nothing further is asked of them.
  if (lower_scheme != "http" && lower_scheme != "https") return {};
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last "@" ends the user information, so an "@" inside a password does not become part of
  // the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because the colons inside an IPv6 address would otherwise be taken for the
  // port separator: "[::1]:8443" gives the host "[::1]" and the port "8443".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::unexpected("invalid port number");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto c = host.find(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return std::unexpected("empty host");
  // A bare colon, as in "host:", leaves the port empty and is accepted.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // All three tests are needed: "x" fails to parse, "80x" stops before the end, and "70000"
    // parses but exceeds the largest port.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("invalid port number");
    }
  }
  return {};
}

std::string discovery_document_url(std::string_view issuer_url) {
  const auto scheme_end = issuer_url.find("://");
  // Searching starts behind "://" so that the scheme's own slashes are not taken for the start of
  // the path.
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto path_start = issuer_url.find_first_of("/?#", authority_start);
  const std::string_view base = issuer_url.substr(0, path_start);
  std::string_view tail =
      path_start == std::string_view::npos ? std::string_view() : issuer_url.substr(path_start);
  tail = tail.substr(0, tail.find('#'));
  const auto query_start = tail.find('?');
  const std::string_view path = tail.substr(0, query_start);
  const std::string_view query =
      query_start == std::string_view::npos ? std::string_view() : tail.substr(query_start);
  std::string url(base);
  if (path.empty() || path == "/") {
    url += "/.well-known/openid-configuration";
  } else {
    url += path;
    url += "/.well-known/openid-configuration";
  }
  url += query;
  return url;
}

// Hashes the verifier's text as it is sent, not the random bytes behind it; the provider repeats
// this same calculation to compare.
std::string pkce_challenge_of(std::string_view verifier) {
  const core::Sha256Digest digest = core::sha256(verifier);
  return core::base64url_encode(core::ByteView(digest.data(), digest.size()));
}

// 32 bytes are 256 bits, which at six bits a character make a verifier of 43 characters, the
// shortest length PKCE permits.
std::expected<PkcePair, std::string> make_pkce_pair() {
  auto bytes = core::random_array<32>();
  if (!bytes) return std::unexpected(bytes.error());
  PkcePair pair;
  pair.verifier = core::base64url_encode(core::ByteView(bytes->data(), bytes->size()));
  pair.challenge = pkce_challenge_of(pair.verifier);
  return pair;
}

std::expected<OidcClient, std::string> discover_oidc_provider(std::string_view issuer_url,
                                                              std::string_view client_id,
                                                              std::string_view client_secret,
                                                              std::string_view redirect_uri) {
  // Both URLs are checked before anything is sent, so a malformed setting is reported as such and
  // not as a network failure.
  if (auto ok = check_absolute_url(issuer_url); !ok) {
    return std::unexpected("Invalid issuer URL: " + ok.error());
  }
  if (auto ok = check_absolute_url(redirect_uri); !ok) {
    return std::unexpected("Invalid redirect URI: " + ok.error());
  }
  const auto discovery_error = [](std::string text) {
    return std::unexpected("OIDC discovery error: " + std::move(text));
  };
  const http::Client client = oidc_http_client();
  auto document_text =
      fetch_oidc_document(client, discovery_document_url(issuer_url), "discovery document");
  if (!document_text) return discovery_error(document_text.error());
  auto document = read_oidc_json<DiscoveryDocument>(*document_text, read_discovery_document);
  if (!document) return discovery_error("discovery document: " + document.error());
  // A document that speaks for another issuer could hand out tokens that
  // issuer signed: it must name exactly the issuer it was fetched for.
  if (document->issuer != issuer_url) {
    return discovery_error("the document names the issuer '" + document->issuer +
                           "', not the configured one");
  }
  // The authorization endpoint gets this check alone and may lie on another host than the issuer;
  // the two endpoints in the next loop may not.
  for (const auto& [name, url] : {std::pair<std::string_view, const std::string&>{
                                      "authorization_endpoint", document->authorization_endpoint},
                                  {"token_endpoint", document->token_endpoint},
                                  {"jwks_uri", document->jwks_uri}}) {
    if (auto ok = http::check_outbound_url(url); !ok) {
      return discovery_error(std::string(name) + " refused: " + ok.error());
    }
  }
  // The client secret goes to the token endpoint and the key set decides
  // which tokens are believed: both stay on the issuer's own host.
  for (const auto& [name, url] :
       {std::pair<std::string_view, const std::string&>{"token_endpoint", document->token_endpoint},
        {"jwks_uri", document->jwks_uri}}) {
    if (!on_issuer_host(issuer_url, url)) {
      return discovery_error(std::string(name) + " refused: not https on the issuer's host");
    }
  }
  // Fetched only now, after `jwks_uri` has passed both loops; moving this up would send a request
  // to an address not yet judged.
  auto key_text = fetch_oidc_document(client, document->jwks_uri, "key set");
  if (!key_text) return discovery_error(key_text.error());
  auto keys = core::jwt::KeySet::parse(*key_text);
  if (!keys) return discovery_error("key set: " + keys.error());
  auto pkce = make_pkce_pair();
  if (!pkce) return discovery_error("random source: " + pkce.error());

  OidcClient result;
  result.issuer = std::move(document->issuer);
  result.authorization_endpoint = std::move(document->authorization_endpoint);
  result.token_endpoint = std::move(document->token_endpoint);
  result.jwks_uri = std::move(document->jwks_uri);
  // Shared and const, so copies of the client use one parsed key set that none of them can change.
  result.keys = std::make_shared<const core::jwt::KeySet>(std::move(*keys));
  result.client_id = std::string(client_id);
  result.client_secret = std::string(client_secret);
  result.redirect_uri = std::string(redirect_uri);
  result.pkce = std::move(*pkce);
  return result;
}

// Verifier and redirect URI come from the caller, not from `client`: each discovery draws a new
// pair, and the provider compares against the values used when the sign-in began.
std::expected<std::optional<std::string>, std::string> exchange_authorization_code(
    const OidcClient& client, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = client.token_endpoint;
  request.headers.set("Accept", "application/json");
  request.body = http::FormBody{{{"grant_type", "authorization_code"},
                                 {"code", std::string(code)},
                                 {"code_verifier", std::string(code_verifier)},
                                 {"redirect_uri", std::string(redirect_uri)}}};
  request.auth = http::BasicAuth{client.client_id, client.client_secret};
  auto response = oidc_http_client().send(std::move(request));
  if (!response) return std::unexpected(response.error().message);
  auto answer = read_oidc_json<TokenAnswer>(response->body, read_token_answer);
  // The body is looked at before the status, because OAuth errors usually arrive with status 400
  // and the body says more than the number.
  if (answer && answer->error) {
    std::string text = "the token endpoint answered " + *answer->error;
    if (answer->error_description) text += " (" + *answer->error_description + ")";
    return std::unexpected(std::move(text));
  }
  // Comes before the parse error is reported, so an HTML page sent with status 502 reads as "HTTP
  // status 502" and not as bad JSON.
  if (!response->ok()) {
    return std::unexpected("the token endpoint answered HTTP status " +
                           std::to_string(response->status));
  }
  if (!answer) return std::unexpected("token answer: " + answer.error());
  return std::move(answer->id_token);
}

// Returns a copy, which the caller may use after the lock is gone.
OidcNetworkSettings oidc_network_settings() {
  std::lock_guard lock(oidc_settings_mutex());
  return oidc_settings_slot();
}

void set_oidc_network_settings(OidcNetworkSettings settings) {
  std::lock_guard lock(oidc_settings_mutex());
  oidc_settings_slot() = std::move(settings);
}

}  // namespace tallvane::identity
