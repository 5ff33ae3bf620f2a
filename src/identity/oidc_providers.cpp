/*
 * Stores sign-in providers and turns the verified claims of a provider into a local account.
 * Client secrets are sealed when a provider is saved and come back from the lookups still sealed,
 * so the caller opens them with open_client_secret under the same provider id. At sign-in the pair
 * of provider id and subject selects the user; without a link, a new user is made if the provider
 * allows it. The account data is then read back from the database for old and new users alike.
 */
#include "identity/oidc_providers.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "identity/account_audit.hpp"
#include "identity/accounts.hpp"
#include "storage/secret_settings.hpp"
#include "storage/users.hpp"

namespace tallvane::identity {

namespace {

storage::DomainError oidc_account_refused(std::string text) {
  return storage::DomainError::auth_failed(std::move(text));
}

// The user and its link in one transaction: a link that cannot be written
// leaves no account behind that nobody can sign in to.
storage::Result<std::string> create_linked_oidc_user(storage::Connection& conn,
                                                     const OidcProvider& provider,
                                                     const core::jwt::IdTokenClaims& claims,
                                                     std::string_view display_name) {
  const std::string user_id = core::new_uuid_v4();
  // A random password nobody learns: the account signs in through the
  // provider until an administrator sets one.
  auto hash = hash_password(core::new_uuid_v4());
  if (!hash) return storage::fail(std::move(hash.error()));
  // Without an email claim the subject becomes the username.
  const std::string username = claims.email.value_or(claims.subject);
  // Takes the write lock at the start, not at the first insert. Each early return below leaves
  // before the commit, so nothing written up to then is kept.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  if (auto inserted = storage::insert_user(c, {user_id, username, *hash, std::string(display_name),
                                               std::nullopt, provider.default_role});
      !inserted) {
    return storage::fail(std::move(inserted.error()));
  }
  // A missing email is stored as NULL, not as an empty text.
  const storage::Value email =
      claims.email ? storage::Value(*claims.email) : storage::Value(storage::Null{});
  auto linked = c.execute(
      "INSERT INTO oauth_user_links (provider_id, subject, user_id, email) "
      "VALUES (?1, ?2, ?3, ?4)",
      {provider.id, claims.subject, user_id, email});
  if (!linked) return storage::fail(std::move(linked.error()));
  // Written on the transaction's connection and before the commit, so the audit entry stands or
  // falls with the account it describes.
  audit_account_event(c, kSystemCompany, "oauth_create", "user", user_id,
                      fmt::format("Auto-created via {}: {}", provider.id, display_name));
  if (auto committed = tx->commit(); !committed) return storage::fail(std::move(committed.error()));
  return user_id;
}

}  // namespace

// Ties a sealed secret to its provider: for the id "corp" the binding is
// "oauth_client_secret:corp". Sealing and opening must build the same text, so changing this form
// would leave secrets already stored unreadable.
std::string client_secret_binding(std::string_view provider_id) {
  return "oauth_client_secret:" + std::string(provider_id);
}

storage::Result<std::string> seal_client_secret(std::string_view provider_id,
                                                std::string_view secret) {
  return storage::seal_bound_secret(client_secret_binding(provider_id), secret);
}

storage::Result<std::string> open_client_secret(std::string_view provider_id,
                                                std::string_view stored) {
  return storage::open_bound_secret(client_secret_binding(provider_id), stored);
}

// Lists disabled providers too and does not select the secret. save_oidc_provider writes whatever
// secret a record carries, so a record from here needs its secret filled in before it is saved.
storage::Result<std::vector<OidcProvider>> list_oidc_providers(storage::Connection& conn) {
  auto rows = conn.query(
      "SELECT id, name, enabled, issuer_url, client_id, scopes, auto_create_users, default_role "
      "FROM oauth_providers ORDER BY name");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<OidcProvider> providers;
  providers.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Filled by position: the empty string stands in the place of `client_secret`, between client
    // id and scopes. A change to the order of the columns or of the struct's members must be made
    // here as well.
    providers.push_back(OidcProvider{row.str(0), row.str(1), row.int64(2) != 0, row.str(3),
                                     row.str(4), std::string(), row.str(5), row.int64(6) != 0,
                                     row.str(7)});
  }
  return providers;
}

// An unknown id and a disabled provider give the same empty result. The secret in the record is
// the sealed text, whereas save_oidc_provider expects a plain one and would seal it a second time.
storage::Result<std::optional<OidcProvider>> find_enabled_oidc_provider(
    storage::Connection& conn, std::string_view provider_id) {
  auto row = conn.query_one(
      "SELECT id, name, issuer_url, client_id, client_secret, scopes, auto_create_users, "
      "default_role FROM oauth_providers WHERE id = ?1 AND enabled = 1",
      {std::string(provider_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<OidcProvider>();
  const storage::Row& r = **row;
  return OidcProvider{r.str(0), r.str(1),        true,    r.str(2), r.str(3), r.str(4),
                      r.str(5), r.int64(6) != 0, r.str(7)};
}

// Gives the sealed text, for disabled providers too. An empty optional means there is no such
// provider, as distinct from a failed query.
storage::Result<std::optional<std::string>> stored_client_secret(storage::Connection& conn,
                                                                 std::string_view provider_id) {
  auto row = conn.query_one("SELECT client_secret FROM oauth_providers WHERE id = ?1",
                            {std::string(provider_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->str(0));
}

// Takes the secret in plain form and seals it under the provider's id before anything is written,
// so a failed sealing leaves the stored row as it was.
storage::Result<void> save_oidc_provider(storage::Connection& conn, const OidcProvider& provider) {
  auto sealed = seal_client_secret(provider.id, provider.client_secret);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Replaces the whole row when the id exists. A column left out of this list would fall back to
  // its default on each save instead of keeping its value.
  auto written = conn.execute(
      "INSERT OR REPLACE INTO oauth_providers (id, name, enabled, issuer_url, client_id, "
      "client_secret, scopes, auto_create_users, default_role) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {provider.id, provider.name, std::int64_t{provider.enabled ? 1 : 0}, provider.issuer_url,
       provider.client_id, *sealed, provider.scopes,
       std::int64_t{provider.auto_create_users ? 1 : 0}, provider.default_role});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

storage::Result<void> delete_oidc_provider(storage::Connection& conn,
                                           std::string_view provider_id) {
  const std::string id(provider_id);
  auto deleted = conn.execute("DELETE FROM oauth_providers WHERE id = ?1", {id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The statement succeeds even when no row matches, so the row count is what tells an unknown id
  // from a deletion.
  if (*deleted == 0) return storage::fail(storage::DomainError::not_found("OAuthProvider", id));
  return {};
}

// Ends in one of three ways: the linked active user, a newly created one, or a refusal. Expects
// claims that have been verified already, since nothing here checks the token.
storage::Result<OidcAccount> oidc_sign_in_account(storage::Connection& conn,
                                                  const OidcProvider& provider,
                                                  const core::jwt::IdTokenClaims& claims,
                                                  std::string_view display_name) {
  // Matches on the subject and not on the email, so a changed address at the provider still leads
  // to the same account.
  auto link = conn.query_one(
      "SELECT l.user_id, u.active FROM oauth_user_links l JOIN users u ON u.id = l.user_id "
      "WHERE l.provider_id = ?1 AND l.subject = ?2",
      {provider.id, claims.subject});
  if (!link) return storage::fail(std::move(link.error()));
  OidcAccount account;
  if (*link) {
    // A deactivated account must not get a session through its provider.
    if ((*link)->int64(1) == 0) return storage::fail(oidc_account_refused("Account is inactive"));
    account.user_id = (*link)->str(0);
  } else if (!provider.auto_create_users) {
    return storage::fail(oidc_account_refused(
        fmt::format("No local account linked to this SSO account ({}). Ask the administrator "
                    "to link your account.",
                    claims.subject)));
  } else {
    // Runs its own transaction and has committed when it returns, so the new user stays even if
    // one of the reads below fails.
    auto created = create_linked_oidc_user(conn, provider, claims, display_name);
    if (!created) return storage::fail(std::move(created.error()));
    account.user_id = std::move(*created);
  }

  // The names come from the user row, not from the claims: for a linked user, `display_name` from
  // the provider is ignored and the locally stored one is returned.
  auto user =
      conn.query_one("SELECT username, display_name FROM users WHERE id = ?1", {account.user_id});
  if (!user) return storage::fail(std::move(user.error()));
  if (!*user) return storage::fail(storage::DomainError::storage("no user row for the link"));
  account.username = (*user)->str(0);
  account.display_name = (*user)->str(1);
  auto companies = user_company_ids(conn, account.user_id);
  if (!companies) return storage::fail(std::move(companies.error()));
  account.companies = std::move(*companies);
  account.groups = user_group_names(conn, account.user_id);
  return account;
}

}  // namespace tallvane::identity
