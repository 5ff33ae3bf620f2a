// The sign-in start: redirects the browser to the provider's authorization
// endpoint (code flow with PKCE and a nonce) and keeps what the callback
// needs under the state it sends.
#include "api/routes/oauth/oidc_sign_in.hpp"

#include <cctype>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/oauth/oauth_handlers.hpp"
#include "api/routes/oauth/oauth_records.hpp"
#include "api/routes/oauth/oidc_discovery.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "http/client.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::oauth {

namespace {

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

storage::Result<std::string> new_oidc_nonce() {
  auto bytes = core::random_array<32>();
  if (!bytes) return storage::fail(storage::DomainError::internal(bytes.error()));
  return core::base64url_encode(core::ByteView(bytes->data(), bytes->size()));
}

}  // namespace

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

std::string normalise_oidc_scope(std::string_view stored_scopes) {
  std::string joined;
  std::size_t i = 0;
  while (i < stored_scopes.size()) {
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

http::Response start_oidc_login(const AppState& state, PendingSignInStore& store,
                                http::Request& request) {
  auto query = read_query_record(request, read_OidcLoginQuery);
  if (!query) return std::move(query.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto row = (*conn)->query_one(
      "SELECT issuer_url, client_id, client_secret, scopes FROM oauth_providers "
      "WHERE id = ?1 AND enabled = 1",
      {query->provider});
  if (!row) return error_response(std::move(row.error()));
  if (!*row) {
    return error_response(storage::DomainError::not_found("OAuth provider", query->provider));
  }
  const std::string issuer_url = (*row)->str(0);
  const std::string client_id = (*row)->str(1);
  const std::string stored_secret = (*row)->str(2);
  const std::string scopes = (*row)->str(3);

  // The callback address comes from the configuration alone: a caller-chosen
  // address would let the provider hand the code to someone else's page.
  auto redirect_uri = oidc_redirect_uri(**conn);
  if (!redirect_uri) return error_response(std::move(redirect_uri.error()));
  if (query->redirect_uri && *query->redirect_uri != *redirect_uri) {
    return error_response(storage::DomainError::validation("error.oauth.redirect_uri_mismatch"));
  }
  auto secret = open_client_secret(query->provider, stored_secret);
  if (!secret) {
    TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
             query->provider);
    return error_response(storage::DomainError::auth_failed(
        "OIDC client error: the stored client secret cannot be opened"));
  }
  auto client = discover_oidc_provider(issuer_url, client_id, *secret, *redirect_uri);
  if (!client) {
    return error_response(
        storage::DomainError::auth_failed("OIDC client error: " + client.error()));
  }
  auto nonce = new_oidc_nonce();
  if (!nonce) return error_response(std::move(nonce.error()));
  const std::string sign_in_state = query->provider + "|" + core::new_uuid_v4();
  const std::string location =
      append_form_query(client->authorization_endpoint, {{"response_type", "code"},
                                                         {"client_id", client_id},
                                                         {"redirect_uri", client->redirect_uri},
                                                         {"code_challenge", client->pkce.challenge},
                                                         {"code_challenge_method", "S256"},
                                                         {"scope", normalise_oidc_scope(scopes)},
                                                         {"state", sign_in_state},
                                                         {"nonce", *nonce}});
  PendingOidcSignIn pending{sign_in_state,        query->provider, client->pkce.verifier,
                            client->redirect_uri, *nonce,          state.clock->now()};
  if (auto kept = store.put(std::move(pending), state.clock->now()); !kept) {
    return error_response(std::move(kept.error()));
  }
  http::Response response = http::Response::empty(307);
  response.headers.set("Location", location);
  return response;
}

}  // namespace tallvane::api::routes::oauth
