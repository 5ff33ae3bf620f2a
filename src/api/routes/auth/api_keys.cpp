// Issuing, listing and revoking API keys.
#include "api/routes/auth/api_keys.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "core/uuid.hpp"
#include "identity/access.hpp"
#include "identity/accounts.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kApiKeysPermission = "admin.api_keys";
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
  auto user_admin =
      identity::load_user_permissions(conn, std::string(storage::kDefaultCompany), user_id);
  if (!user_admin) return std::unexpected(std::move(user_admin.error()));
  if (user_admin->contains("admin.users") && identity::is_administrator(conn, user_id)) {
    rights.every_key = true;
    return rights;
  }
  auto keys = identity::load_user_permissions(conn, company_id, user_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  rights.keys = std::move(*keys);
  return rights;
}

// A key acts with its owner's rights, so it is issued to its caller, or by an
// installation administrator to another user who holds no key in the key's
// company that the caller lacks there. AccessDenied otherwise.
storage::Result<void> check_api_key_issuer(storage::Connection& conn, const std::string& caller_id,
                                           const std::string& owner_id,
                                           const std::string& company_id) {
  if (owner_id == caller_id) return {};
  if (!identity::is_administrator(conn, caller_id)) {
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

// The owner and the company must be such that the key can ever be used: an
// existing, active user who may use the company, and one the caller may issue
// a key to. Run before the hash is made (a refusal costs no Argon2) and again
// inside the insert's transaction.
storage::Result<void> check_api_key_owner(storage::Connection& conn, const std::string& caller_id,
                                          const std::string& owner_id,
                                          const std::string& company_id) {
  auto owner = conn.query_one("SELECT active FROM users WHERE id = ?1", {owner_id});
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return storage::fail(DomainError::not_found("User", owner_id));
  if ((*owner)->int64(0) != 1) {
    return storage::fail(DomainError::validation("error.api_key.owner_inactive"));
  }
  auto company = conn.query_one("SELECT 1 FROM companies WHERE id = ?1", {company_id});
  if (!company) return std::unexpected(std::move(company.error()));
  if (!*company) return storage::fail(DomainError::validation("error.invalid_company_id"));
  auto access = identity::load_user_access(conn, owner_id, company_id);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access->may_use_company()) {
    return storage::fail(DomainError::validation("error.api_key.owner_no_company_access"));
  }
  return check_api_key_issuer(conn, caller_id, owner_id, company_id);
}

storage::Result<Json> issue_api_key(const AppState& state, const std::string& caller_id,
                                    const CreateApiKeyBody& body) {
  const std::string owner_id = body.user_id.value_or(caller_id);
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto ok = check_api_key_owner(**conn, caller_id, owner_id, body.company_id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // Argon2 takes a while: no pool connection is held while the hash is made.
  const std::string raw_key = core::new_uuid_v4() + "-" + core::new_uuid_v4();
  auto hash = identity::hash_password(raw_key);
  if (!hash) return std::unexpected(std::move(hash.error()));
  const std::string key_id = core::new_uuid_v4();

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The owner may have been deactivated or unlinked while the hash was made.
  if (auto ok = check_api_key_owner(**conn, caller_id, owner_id, body.company_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto inserted = (*conn)->execute(
      "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {key_id, body.name, *hash, raw_key.substr(0, kApiKeyPrefixLength), owner_id,
       body.company_id});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  identity::audit_account_event(**conn, body.company_id, "create", "api_key", key_id, body.name);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }

  Json answer_body = Json::object();
  answer_body["status"] = "created";
  answer_body["id"] = key_id;
  answer_body["api_key"] = raw_key;
  answer_body["name"] = body.name;
  answer_body["company_id"] = body.company_id;
  answer_body["warning"] = "Store this API key safely! It will not be shown again.";
  return answer_body;
}

storage::Result<Json> read_api_key_list(const AppState& state,
                                        const std::optional<std::string>& company_id) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Keys made within one second keep their creation order through the rowid.
  auto rows = (*conn)->query(
      "SELECT ak.id, ak.name, ak.company_id, ak.active, ak.created_at, u.username "
      "FROM api_keys ak JOIN users u ON ak.user_id = u.id "
      "WHERE (?1 = 0 OR ak.company_id = ?2) ORDER BY ak.created_at DESC, ak.rowid DESC",
      {std::int64_t{company_id ? 1 : 0}, company_id.value_or("")});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json items = Json::array();
  for (const storage::Row& row : *rows) {
    Json item = Json::object();
    item["id"] = row.str(0);
    item["name"] = row.str(1);
    item["company_id"] = row.str(2);
    item["active"] = row.int64(3) == 1;
    item["created_at"] = row.str(4);
    item["username"] = row.str(5);
    items.push_back(std::move(item));
  }
  Json answer_body = Json::object();
  answer_body["items"] = std::move(items);
  return answer_body;
}

storage::Result<Json> deactivate_api_key(const AppState& state, const std::string& key_id) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto revoked =
      (*conn)->query_one("UPDATE api_keys SET active = 0 WHERE id = ?1 RETURNING id", {key_id});
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (!*revoked) return storage::fail(DomainError::not_found("ApiKey", key_id));
  if (state.api_keys) state.api_keys->forget_key(key_id);
  Json answer_body = Json::object();
  answer_body["status"] = "revoked";
  return answer_body;
}

}  // namespace

http::Response create_api_key(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateApiKeyBody);
  if (!body) return std::move(body.error());
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  // A key minting keys would outlive its own revocation.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return error_response(std::move(person.error()));
  }
  return answer(issue_api_key(state, *caller, *body));
}

http::Response list_api_keys(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_CompanyQuery);
  if (!query) return std::move(query.error());
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  return answer(read_api_key_list(state, query->company_id));
}

http::Response revoke_api_key(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_IdQuery);
  if (!query) return std::move(query.error());
  auto caller = permissions::require_session_permission(state, request, kApiKeysPermission);
  if (!caller) return error_response(std::move(caller.error()));
  if (auto person = permissions::refuse_api_key(request); !person) {
    return error_response(std::move(person.error()));
  }
  return answer(deactivate_api_key(state, query->id.value_or("")));
}

}  // namespace tallvane::api::routes::auth
