// The provider's callback: takes the pending sign-in of the state, refuses it
// unless the browser carries the binding cookie the start set, exchanges
// the code with the verifier and redirect URI kept for it, checks the ID
// token (signature, issuer, audience, expiry, nonce), finds or creates the
// linked local user and hands a new session to the browser in a small page.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/oauth/oauth_handlers.hpp"
#include "api/routes/oauth/oauth_records.hpp"
#include "api/routes/oauth/oidc_page.hpp"
#include "api/routes/oauth/oidc_sign_in.hpp"
#include "core/crypto.hpp"
#include "core/json_write.hpp"
#include "core/jwt.hpp"
#include "core/logging.hpp"
#include "identity/account_audit.hpp"
#include "identity/oidc_discovery.hpp"
#include "identity/oidc_providers.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::routes::oauth {

namespace {

storage::DomainError oidc_sign_in_refused(std::string text) {
  return storage::DomainError::auth_failed(std::move(text));
}

storage::Result<std::string> complete_sign_in(const AppState& state,
                                              identity::PendingSignInStore& store,
                                              const OidcCallbackQuery& query,
                                              const std::optional<std::string>& binding) {
  const core::Timestamp now = state.clock->now();
  std::optional<identity::PendingOidcSignIn> pending;
  if (query.state) pending = store.take(*query.state, now);
  if (!pending) return storage::fail(oidc_sign_in_refused("Invalid OAuth provider in state"));
  // Taken either way: a state that reached another browser is spent.
  if (!binding ||
      !core::constant_time_equal(browser_binding_digest(*binding), pending->browser_binding)) {
    return storage::fail(oidc_sign_in_refused("Sign-in was not started in this browser"));
  }

  auto conn = state.db->acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto found = identity::find_enabled_oidc_provider(**conn, pending->provider_id);
  if (!found) return storage::fail(std::move(found.error()));
  if (!*found) return storage::fail(oidc_sign_in_refused("Invalid OAuth provider in state"));
  const identity::OidcProvider& provider = **found;
  auto secret = identity::open_client_secret(pending->provider_id, provider.client_secret);
  if (!secret) {
    TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
             pending->provider_id);
    return storage::fail(
        oidc_sign_in_refused("OIDC client error: the stored client secret cannot be opened"));
  }
  auto client = identity::discover_oidc_provider(provider.issuer_url, provider.client_id, *secret,
                                                 pending->redirect_uri);
  if (!client) return storage::fail(oidc_sign_in_refused("OIDC client error: " + client.error()));

  // The verifier and redirect URI of the sign-in this state began, not those
  // of the client just built.
  auto id_token = identity::exchange_authorization_code(*client, query.code, pending->code_verifier,
                                                        pending->redirect_uri);
  if (!id_token) {
    return storage::fail(oidc_sign_in_refused("Token exchange failed: " + id_token.error()));
  }
  if (!*id_token) return storage::fail(oidc_sign_in_refused("No ID token in response"));
  core::jwt::IdTokenRules rules;
  rules.issuer = provider.issuer_url;  // discovery made sure the document names the same
  rules.client_id = provider.client_id;
  rules.nonce = pending->nonce;
  rules.now_unix = now.unix_seconds();
  auto claims = core::jwt::verify_id_token(**id_token, *client->keys, rules);
  if (!claims)
    return storage::fail(oidc_sign_in_refused("Token exchange failed: " + claims.error()));
  const std::string display_name =
      claims->name.value_or(claims->preferred_username.value_or(claims->subject));

  // Everything the page shows is read before the session exists, so a
  // failing read leaves no session behind.
  auto account = identity::oidc_sign_in_account(**conn, provider, *claims, display_name);
  if (!account) return storage::fail(std::move(account.error()));
  const std::string& user_id = account->user_id;
  auto session = identity::insert_session(**conn, user_id, /*verified=*/true, now);
  if (!session) return storage::fail(std::move(session.error()));
  identity::audit_account_event(**conn, identity::kSystemCompany, "oauth_login", "user", user_id,
                                fmt::format("via {}", pending->provider_id));

  core::json::Json record = core::json::Json::object();
  record["id"] = user_id;
  record["username"] = account->username;
  record["display_name"] = account->display_name;
  record["groups"] = account->groups;
  record["companies"] = account->companies;
  return oidc_sign_in_page(session->token, core::json::dump(record));
}

}  // namespace

http::Response complete_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                   http::Request& request) {
  auto query = read_query_record(request, read_OidcCallbackQuery);
  if (!query) return std::move(query.error());
  auto page = complete_sign_in(state, store, *query, browser_binding_of(request));
  if (!page) return error_response(std::move(page.error()));
  // The cookie is left to expire: a sign-in started in another tab of the
  // same browser still needs it.
  return http::Response::text(200, std::move(*page), "text/html; charset=utf-8");
}

}  // namespace tallvane::api::routes::oauth
