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
#include "core/uuid.hpp"
#include "identity/accounts.hpp"
#include "identity/oidc_discovery.hpp"
#include "identity/sessions.hpp"
#include "storage/users.hpp"

namespace tallvane::api::routes::oauth {

namespace {

storage::DomainError oidc_sign_in_refused(std::string text) {
  return storage::DomainError::auth_failed(std::move(text));
}

struct OidcProviderRow {
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;
  bool auto_create_users = false;
  std::string default_role;
};

storage::Result<OidcProviderRow> load_enabled_oidc_provider(storage::Connection& conn,
                                                            const std::string& provider_id) {
  auto row = conn.query_one(
      "SELECT issuer_url, client_id, client_secret, auto_create_users, default_role "
      "FROM oauth_providers WHERE id = ?1 AND enabled = 1",
      {provider_id});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(oidc_sign_in_refused("Invalid OAuth provider in state"));
  const storage::Row& r = **row;
  return OidcProviderRow{r.str(0), r.str(1), r.str(2), r.int64(3) != 0, r.str(4)};
}

// The user and its link in one transaction: a link that cannot be written
// leaves no account behind that nobody can sign in to.
storage::Result<std::string> create_linked_oidc_user(storage::Connection& conn,
                                                     const std::string& provider_id,
                                                     const OidcProviderRow& provider,
                                                     const core::jwt::IdTokenClaims& claims,
                                                     const std::string& display_name) {
  const std::string user_id = core::new_uuid_v4();
  // A random password nobody learns: the account signs in through the
  // provider until an administrator sets one.
  auto hash = identity::hash_password(core::new_uuid_v4());
  if (!hash) return storage::fail(std::move(hash.error()));
  const std::string username = claims.email.value_or(claims.subject);
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  if (auto inserted = storage::insert_user(
          c, {user_id, username, *hash, display_name, std::nullopt, provider.default_role});
      !inserted) {
    return storage::fail(std::move(inserted.error()));
  }
  const storage::Value email =
      claims.email ? storage::Value(*claims.email) : storage::Value(storage::Null{});
  auto linked = c.execute(
      "INSERT INTO oauth_user_links (provider_id, subject, user_id, email) "
      "VALUES (?1, ?2, ?3, ?4)",
      {provider_id, claims.subject, user_id, email});
  if (!linked) return storage::fail(std::move(linked.error()));
  identity::audit_account_event(c, identity::kSystemCompany, "oauth_create", "user", user_id,
                                fmt::format("Auto-created via {}: {}", provider_id, display_name));
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));
  return user_id;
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
  auto provider = load_enabled_oidc_provider(**conn, pending->provider_id);
  if (!provider) return storage::fail(std::move(provider.error()));
  auto secret = open_client_secret(pending->provider_id, provider->client_secret);
  if (!secret) {
    TV_ERROR("tallvane::oauth", "The stored client secret of provider '{}' does not open",
             pending->provider_id);
    return storage::fail(
        oidc_sign_in_refused("OIDC client error: the stored client secret cannot be opened"));
  }
  auto client = identity::discover_oidc_provider(provider->issuer_url, provider->client_id, *secret,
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
  rules.issuer = provider->issuer_url;  // discovery made sure the document names the same
  rules.client_id = provider->client_id;
  rules.nonce = pending->nonce;
  rules.now_unix = now.unix_seconds();
  auto claims = core::jwt::verify_id_token(**id_token, *client->keys, rules);
  if (!claims)
    return storage::fail(oidc_sign_in_refused("Token exchange failed: " + claims.error()));
  const std::string display_name =
      claims->name.value_or(claims->preferred_username.value_or(claims->subject));

  auto link = (*conn)->query_one(
      "SELECT l.user_id, u.active FROM oauth_user_links l JOIN users u ON u.id = l.user_id "
      "WHERE l.provider_id = ?1 AND l.subject = ?2",
      {pending->provider_id, claims->subject});
  if (!link) return storage::fail(std::move(link.error()));
  std::string user_id;
  if (*link) {
    // A deactivated account must not get a session through its provider.
    if ((*link)->int64(1) == 0) return storage::fail(oidc_sign_in_refused("Account is inactive"));
    user_id = (*link)->str(0);
  } else if (!provider->auto_create_users) {
    return storage::fail(oidc_sign_in_refused(
        fmt::format("No local account linked to this SSO account ({}). Ask the administrator "
                    "to link your account.",
                    claims->subject)));
  } else {
    auto created =
        create_linked_oidc_user(**conn, pending->provider_id, *provider, *claims, display_name);
    if (!created) return storage::fail(std::move(created.error()));
    user_id = std::move(*created);
  }

  // Everything the page shows is read before the session exists, so a
  // failing read leaves no session behind.
  auto user =
      (*conn)->query_one("SELECT username, display_name FROM users WHERE id = ?1", {user_id});
  if (!user) return storage::fail(std::move(user.error()));
  if (!*user) return storage::fail(storage::DomainError::storage("no user row for the link"));
  auto companies = identity::user_company_ids(**conn, user_id);
  if (!companies) return storage::fail(std::move(companies.error()));
  const std::vector<std::string> groups = identity::user_group_names(**conn, user_id);
  auto session = identity::insert_session(**conn, user_id, /*verified=*/true, now);
  if (!session) return storage::fail(std::move(session.error()));
  identity::audit_account_event(**conn, identity::kSystemCompany, "oauth_login", "user", user_id,
                                fmt::format("via {}", pending->provider_id));

  core::json::Json record = core::json::Json::object();
  record["id"] = user_id;
  record["username"] = (*user)->str(0);
  record["display_name"] = (*user)->str(1);
  record["groups"] = groups;
  record["companies"] = *companies;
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
