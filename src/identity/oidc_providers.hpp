// identity OpenID Connect providers — the stored providers (their client
// secrets sealed under the master key, bound to the provider's id, never
// answered), and the local account a provider's sign-in comes to: the one
// linked to the token's subject, or a new one linked to it when the provider
// creates users.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jwt.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

struct OidcProvider {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;  // sealed as stored; clear in save_oidc_provider
  std::string scopes;
  bool auto_create_users = false;
  std::string default_role;
};

// The binding a provider's sealed client secret is tied to.
std::string client_secret_binding(std::string_view provider_id);
// The client secret sealed under the master key, and opened again; a stored
// value that does not open is an error, never taken as the secret.
storage::Result<std::string> seal_client_secret(std::string_view provider_id,
                                                std::string_view secret);
storage::Result<std::string> open_client_secret(std::string_view provider_id,
                                                std::string_view stored);

// Every provider by name; `client_secret` is left empty.
storage::Result<std::vector<OidcProvider>> list_oidc_providers(storage::Connection& conn);

// An enabled provider with its sealed secret; nullopt when the id names none.
storage::Result<std::optional<OidcProvider>> find_enabled_oidc_provider(
    storage::Connection& conn, std::string_view provider_id);

// The sealed secret of a stored provider, enabled or not; nullopt when none.
storage::Result<std::optional<std::string>> stored_client_secret(storage::Connection& conn,
                                                                 std::string_view provider_id);

// Seals the clear `client_secret` and stores the provider, replacing one of
// the same id.
storage::Result<void> save_oidc_provider(storage::Connection& conn, const OidcProvider& provider);

// NotFound ("OAuthProvider", id) when the id names none.
storage::Result<void> delete_oidc_provider(storage::Connection& conn, std::string_view provider_id);

// The local account a provider's sign-in reaches, with what its session
// answer shows.
struct OidcAccount {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::vector<std::string> groups;     // names, sorted
  std::vector<std::string> companies;  // `user_companies`
};

// The account linked to the token's subject at `provider` (AuthFailed
// "Account is inactive" for a deactivated one); without a link, a new account
// (username the e-mail address, else the subject; a random password nobody
// learns; the provider's default role) and its link in one transaction when
// the provider creates users, else AuthFailed naming the subject.
storage::Result<OidcAccount> oidc_sign_in_account(storage::Connection& conn,
                                                  const OidcProvider& provider,
                                                  const core::jwt::IdTokenClaims& claims,
                                                  std::string_view display_name);

}  // namespace tallvane::identity
