// identity API keys — issuing, listing and revoking the keys programs use
// instead of a person's session. The raw key (two random UUID texts joined by
// "-", 73 characters) is given only to its issuer; the row keeps its first 8
// characters as a look-up prefix and an Argon2id hash of the whole key. A key
// acts with its owner's rights, so it is issued to its caller, or by an
// installation administrator to another user who holds no key in the key's
// company that the caller lacks there.
// Thread-safety: stateless; the hash is made without holding a pool
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::identity {

struct NewApiKey {
  std::string caller_id;
  std::string owner_id;  // the caller's own key: his id
  std::string company_id;
  std::string name;
};

struct IssuedApiKey {
  std::string id;
  std::string raw_key;  // never stored
};

// The owner must exist (NotFound "User"), be active (Validation
// "error.api_key.owner_inactive") and may use an existing company
// ("error.invalid_company_id", "error.api_key.owner_no_company_access");
// AccessDenied "error.access_denied.api_key_owner" / "..._owner_rights" when
// the caller may not issue him a key. Checked before the hash is made (a
// refusal costs no Argon2) and again in the insert's transaction (the owner
// may have changed meanwhile). The key row and its audit row are written
// together.
storage::Result<IssuedApiKey> issue_api_key(storage::Pool& db, const NewApiKey& key);

struct ApiKeyEntry {
  std::string id;
  std::string name;
  std::string company_id;
  bool active = false;
  std::string created_at;
  std::string username;  // the owner's
};

// Every key (of `company_id` when given), newest first; keys made within one
// second in reverse order of making.
storage::Result<std::vector<ApiKeyEntry>> list_api_keys(
    storage::Connection& conn, const std::optional<std::string>& company_id);

// Deactivates the key; NotFound ("ApiKey", id) for an id naming none.
storage::Result<void> revoke_api_key(storage::Connection& conn, std::string_view key_id);

}  // namespace tallvane::identity
