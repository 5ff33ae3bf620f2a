#include "identity/api_keys.hpp"

#include <unordered_set>
#include <utility>

#include "core/uuid.hpp"
#include "identity/access.hpp"
#include "identity/account_audit.hpp"
#include "identity/accounts.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

namespace tallvane::identity {

namespace {

using storage::DomainError;

constexpr std::size_t kApiKeyPrefixLength = 8;

// The keys `user_id` holds in `company`, and whether he may act on any of
// them there: an installation administrator who holds `admin.users` in
// company `default` can put himself in any group of any company, so he counts
// as holding every key everywhere.
struct RightsInCompany {
  bool every_key = false;
  std::unordered_set<std::string> keys;
};
storage::Result<RightsInCompany> rights_in_company(storage::Connection& conn,
                                                   const std::string& user_id,
                                                   const std::string& company_id) {
  RightsInCompany rights;
  auto user_admin = load_user_permissions(conn, std::string(storage::kDefaultCompany), user_id);
  if (!user_admin) return std::unexpected(std::move(user_admin.error()));
  if (user_admin->contains("admin.users") && is_administrator(conn, user_id)) {
    rights.every_key = true;
    return rights;
  }
  auto keys = load_user_permissions(conn, company_id, user_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  rights.keys = std::move(*keys);
  return rights;
}

storage::Result<void> check_api_key_issuer(storage::Connection& conn, const std::string& caller_id,
                                           const std::string& owner_id,
                                           const std::string& company_id) {
  if (owner_id == caller_id) return {};
  if (!is_administrator(conn, caller_id)) {
    return storage::fail(DomainError::access_denied("error.access_denied.api_key_owner"));
  }
  auto caller = rights_in_company(conn, caller_id, company_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (caller->every_key) return {};
  auto owner = rights_in_company(conn, owner_id, company_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  bool outranks = owner->every_key;
  for (const std::string& key : owner->keys) outranks = outranks || !caller->keys.contains(key);
  if (outranks) {
    return storage::fail(DomainError::access_denied("error.access_denied.api_key_owner_rights"));
  }
  return {};
}

// The owner and the company must be such that the key can ever be used.
storage::Result<void> check_api_key_owner(storage::Connection& conn, const NewApiKey& key) {
  auto owner = conn.query_one("SELECT active FROM users WHERE id = ?1", {key.owner_id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return storage::fail(DomainError::not_found("User", key.owner_id));
  if ((*owner)->int64(0) != 1) {
    return storage::fail(DomainError::validation("error.api_key.owner_inactive"));
  }
  auto company = storage::has_company(conn, key.company_id);
  if (!company) return std::unexpected(std::move(company.error()));
  if (!*company) return storage::fail(DomainError::validation("error.invalid_company_id"));
  auto access = load_user_access(conn, key.owner_id, key.company_id);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access->may_use_company()) {
    return storage::fail(DomainError::validation("error.api_key.owner_no_company_access"));
  }
  return check_api_key_issuer(conn, key.caller_id, key.owner_id, key.company_id);
}

}  // namespace

storage::Result<IssuedApiKey> issue_api_key(storage::Pool& db, const NewApiKey& key) {
  {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto ok = check_api_key_owner(**conn, key); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // Argon2 takes a while: no pool connection is held while the hash is made.
  IssuedApiKey issued{core::new_uuid_v4(), core::new_uuid_v4() + "-" + core::new_uuid_v4()};
  auto hash = hash_password(issued.raw_key);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = db.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The owner may have been deactivated or unlinked while the hash was made.
  if (auto ok = check_api_key_owner(**conn, key); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto inserted = (*conn)->execute(
      "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {issued.id, key.name, *hash, issued.raw_key.substr(0, kApiKeyPrefixLength), key.owner_id,
       key.company_id});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  audit_account_event(**conn, key.company_id, "create", "api_key", issued.id, key.name);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return issued;
}

storage::Result<std::vector<ApiKeyEntry>> list_api_keys(
    storage::Connection& conn, const std::optional<std::string>& company_id) {
  // Keys made within one second keep their creation order through the rowid.
  auto rows = conn.query(
      "SELECT ak.id, ak.name, ak.company_id, ak.active, ak.created_at, u.username "
      "FROM api_keys ak JOIN users u ON ak.user_id = u.id "
      "WHERE (?1 = 0 OR ak.company_id = ?2) ORDER BY ak.created_at DESC, ak.rowid DESC",
      {std::int64_t{company_id ? 1 : 0}, company_id.value_or("")});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ApiKeyEntry> keys;
  keys.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    keys.push_back(
        ApiKeyEntry{row.str(0), row.str(1), row.str(2), row.int64(3) == 1, row.str(4), row.str(5)});
  }
  return keys;
}

storage::Result<void> revoke_api_key(storage::Connection& conn, std::string_view key_id) {
  auto revoked = conn.query_one("UPDATE api_keys SET active = 0 WHERE id = ?1 RETURNING id",
                                {std::string(key_id)});
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (!*revoked) return storage::fail(DomainError::not_found("ApiKey", std::string(key_id)));
  return {};
}

}  // namespace tallvane::identity
