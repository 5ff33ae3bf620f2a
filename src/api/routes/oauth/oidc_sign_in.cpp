// The sign-in start: redirects the browser to the provider's authorization
// endpoint (code flow with PKCE and a nonce), sets the browser-binding cookie
// and keeps what the callback needs under the state it sends. Starts are
// counted per client: the path is public and every start holds a place in the
// pending store.
#include "api/routes/oauth/oidc_sign_in.hpp"

#include <cctype>
#include <chrono>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/oauth/oauth_handlers.hpp"
#include "api/routes/oauth/oauth_records.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "http_client/client.hpp"
#include "identity/oidc_discovery.hpp"
#include "identity/oidc_providers.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::oauth {

namespace {

// Percent-encodes first, then turns each "%20" into "+": "a b" becomes "a%20b" and then "a+b". The
// order matters, since a "+" written before the encoding would itself be encoded. Near the end of
// the text, compare looks only at the characters left, so a short tail simply does not match.
std::string form_encode_component(std::string_view text) {
  std::string encoded = http::percent_encode_component(text);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// Serves both the nonce and a fresh browser binding. A failing random source becomes an internal
// error, so no sign-in starts with a weak or empty value.
storage::Result<std::string> new_oidc_random_value() {
  auto bytes = core::random_array<32>();
  if (!bytes) return storage::fail(storage::DomainError::internal(bytes.error()));
  return core::base64url_encode(core::ByteView(bytes->data(), bytes->size()));
}

// 256 bits at 6 bits a character need 43 characters. This must change together with the byte count
// in new_oidc_random_value, or the cookies set here would be refused when they come back.
constexpr std::size_t kBindingValueLength = 43;  // base64url of 32 bytes, no padding

// The cookie comes from the client and its value is written into a Set-Cookie header again. The
// alphabet leaves out ";", blanks and line ends, so an accepted value cannot add attributes or
// headers.
bool is_binding_value(std::string_view value) {
  if (value.size() != kBindingValueLength) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Goes through every Cookie header pair by pair and returns the first well-formed binding. A pair
// with the right name but a malformed value does not end the search, so a later good one still
// counts.
std::optional<std::string> browser_binding_of(const http::Request& request) {
  for (std::string_view header : request.headers.get_all("cookie")) {
    while (!header.empty()) {
      const auto semicolon = header.find(';');
      const std::string_view pair = core::trim(header.substr(0, semicolon));
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && core::trim(pair.substr(0, eq)) == kBindingCookie) {
        const std::string_view value = core::trim(pair.substr(eq + 1));
        if (is_binding_value(value)) return std::string(value);
      }
      // The last pair has no semicolon. Without this break, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would never end.
      if (semicolon == std::string_view::npos) break;
      header.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

std::string browser_binding_digest(std::string_view value) { return core::sha256_hex(value); }

// The path covers kCallbackPath, so the browser sends the cookie to the callback but not to the
// rest of the site. Max-Age is taken from the pending store's lifetime, which keeps the two in
// step when that constant changes.
std::string browser_binding_cookie(std::string_view value) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(identity::PendingSignInStore::kLifetime)
          .count();
  return std::string(kBindingCookie) + "=" + std::string(value) +
         "; Path=/api/v1/oauth; Max-Age=" + std::to_string(seconds) +
         "; Secure; HttpOnly; SameSite=Lax";
}

// Trailing slashes go because kCallbackPath brings its own leading one. A setting made only of
// blanks or slashes ends up empty and is reported as missing, before the address check sees it.
storage::Result<std::string> oidc_redirect_uri(storage::Connection& conn) {
  std::string base = storage::setting_get(conn, storage::kDefaultCompany, "public_base_url", "");
  base = std::string(core::trim(base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    return storage::fail(storage::DomainError::validation("error.oauth.no_public_base_url"));
  }
  if (auto ok = http::check_outbound_url(base); !ok) {
    return storage::fail(storage::DomainError::validation("error.oauth.invalid_public_base_url"));
  }
  return base + std::string(kCallbackPath);
}

// Splits on any white space and joins again, so " email  profile " becomes "openid email profile".
std::string normalise_oidc_scope(std::string_view stored_scopes) {
  std::string joined;
  std::size_t i = 0;
  while (i < stored_scopes.size()) {
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (i < stored_scopes.size() && std::isspace(static_cast<unsigned char>(stored_scopes[i]))) {
      ++i;
    }
    const std::size_t start = i;
    while (i < stored_scopes.size() &&
           !std::isspace(static_cast<unsigned char>(stored_scopes[i]))) {
      ++i;
    }
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined += stored_scopes.substr(start, i - start);
    }
  }
  if (joined.find("openid") == std::string::npos) joined = "openid " + joined;
  return joined;
}

// A fragment is cut off first, since anything appended after "#" would not reach the server. The
// first pair then picks its separator: "/auth" gets "?", "/auth?p=x" gets "&", and "/auth?" or
// "/auth?p=x&" gets none. Later pairs are joined by "&".
std::string append_form_query(std::string_view endpoint,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string url(endpoint.substr(0, endpoint.find('#')));
  const bool has_query = url.find('?') != std::string::npos;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (first) {
      if (!has_query) {
        url += '?';
      } else if (!url.ends_with('?') && !url.ends_with('&')) {
        url += '&';
      }
      first = false;
    } else {
      url += '&';
    }
    url += form_encode_component(name);
    url += '=';
    url += form_encode_component(value);
  }
  return url;
}

// The cheap refusals come first: the rate limit is checked before a database connection is taken
// and before discovery. The pending record is written last, so a start that fails earlier takes no
// place in the store.
http::Response start_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                http::Request& request) {
  auto query = read_query_record(request, read_OidcLoginQuery);
  if (!query) return std::move(query.error());
  const std::string client_key = client_identity_key(request);
  if (auto refused = state.action_limiter
                         ? check_rate_limit(*state.action_limiter, client_key, "oidc_login")
                         : RateLimitCheck{}) {
    return error_response(storage::DomainError::rate_limited(
        with_retry_after("error.rate_limited", refused.retry_after)));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Two failures are told apart: an error means the lookup itself failed, while an empty result
  // means there is no enabled provider of that id.
  auto provider = identity::find_enabled_oidc_provider(**conn, query->provider);
  if (!provider) return error_response(std::move(provider.error()));
  if (!*provider) {
    return error_response(storage::DomainError::not_found("OAuth provider", query->provider));
  }
  const std::string& client_id = (*provider)->client_id;

  // The callback address comes from the configuration alone: a caller-chosen
  // address would let the provider hand the code to someone else's page.
  auto redirect_uri = oidc_redirect_uri(**conn);
  if (!redirect_uri) return error_response(std::move(redirect_uri.error()));
  // A caller's redirect_uri is only compared, never used. The match is exact, so even an added
  // trailing slash is refused.
  if (query->redirect_uri && *query->redirect_uri != *redirect_uri) {
    return error_response(storage::DomainError::validation("error.oauth.redirect_uri_mismatch"));
  }
  auto secret = identity::open_client_secret(query->provider, (*provider)->client_secret);
  if (!secret) {
    TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
             query->provider);
    return error_response(storage::DomainError::auth_failed(
        "OIDC client error: the stored client secret cannot be opened"));
  }
  auto client =
      identity::discover_oidc_provider((*provider)->issuer_url, client_id, *secret, *redirect_uri);
  if (!client) {
    return error_response(
        storage::DomainError::auth_failed("OIDC client error: " + client.error()));
  }
  auto nonce = new_oidc_random_value();
  if (!nonce) return error_response(std::move(nonce.error()));
  // A browser that already holds a binding keeps it, so two sign-ins started
  // in two tabs can both complete.
  std::string binding;
  if (auto held = browser_binding_of(request)) {
    binding = std::move(*held);
  } else {
    auto fresh = new_oidc_random_value();
    if (!fresh) return error_response(std::move(fresh.error()));
    binding = std::move(*fresh);
  }
  // The provider id stands before the "|" and a new UUID after it, which makes the state differ
  // for each start, even for the same provider and browser.
  const std::string sign_in_state = query->provider + "|" + core::new_uuid_v4();
  const std::string location = append_form_query(
      client->authorization_endpoint, {{"response_type", "code"},
                                       {"client_id", client_id},
                                       {"redirect_uri", client->redirect_uri},
                                       {"code_challenge", client->pkce.challenge},
                                       {"code_challenge_method", "S256"},
                                       {"scope", normalise_oidc_scope((*provider)->scopes)},
                                       {"state", sign_in_state},
                                       {"nonce", *nonce}});
  // The verifier stays here while the browser carries only its challenge. The state, nonce and
  // redirect address are the same values as in the URL above, and of the binding only the digest
  // is kept.
  identity::PendingOidcSignIn pending{sign_in_state,
                                      query->provider,
                                      client->pkce.verifier,
                                      client->redirect_uri,
                                      *nonce,
                                      state.clock->now(),
                                      client_key,
                                      browser_binding_digest(binding)};
  // Stored before the redirect is answered: if the store refuses the record, the browser is not
  // sent off with a state that the callback could not find.
  if (auto kept = store.put(std::move(pending), state.clock->now()); !kept) {
    return error_response(std::move(kept.error()));
  }
  http::Response response = http::Response::empty(307);
  response.headers.set("Location", location);
  // Also sent when the browser already held a binding, which restarts the cookie's Max-Age so that
  // it lasts as long as this newest sign-in.
  response.headers.set("Set-Cookie", browser_binding_cookie(binding));
  return response;
}

}  // namespace tallvane::api::routes::oauth
