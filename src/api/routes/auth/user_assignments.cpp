// Where a user may work and with which groups: replacing the memberships in
// one company and replacing the list of companies (which ends the user's
// groups in each company unlinked), each in one transaction that never leaves
// the installation without an administrator, with every group and company
// checked before anything is written.
#include "api/handler_support.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "api/routes/auth/user_admin_support.hpp"
#include "storage/users.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// Validation "error.user.unknown_group" for an id that is no group of the company.
storage::Result<void> require_company_groups(storage::Connection& conn, const std::string& company,
                                             const std::vector<std::string>& group_ids) {
  for (const std::string& group_id : group_ids) {
    auto row = conn.query_one("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2",
                              {company, group_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return storage::fail(DomainError::validation("error.user.unknown_group"));
  }
  return {};
}

storage::Result<Json> replace_user_groups(const AppState& state, const http::Request& request,
                                          const SetUserGroupsBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto changed = run_guarded_user_change(
      state, "error.auth.last_admin_demote",
      [&body](storage::Connection& c) -> storage::Result<Json> {
        if (auto found = require_user_row(c, body.user_id); !found) {
          return std::unexpected(std::move(found.error()));
        }
        // An empty list for a company that does not exist changes nothing
        // and is no error; any group there needs the company first.
        if (!body.groups.empty()) {
          if (auto known = require_known_companies(c, {body.company_id}); !known) {
            return std::unexpected(std::move(known.error()));
          }
          if (auto groups = require_company_groups(c, body.company_id, body.groups); !groups) {
            return std::unexpected(std::move(groups.error()));
          }
        }
        auto cleared = c.execute("DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2",
                                 {body.company_id, body.user_id});
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        for (const std::string& group_id : body.groups) {
          auto added = c.execute(
              "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
              "VALUES (?1, ?2, ?3)",
              {body.company_id, body.user_id, group_id});
          if (!added) return std::unexpected(std::move(added.error()));
        }
        Json answer_body = Json::object();
        answer_body["status"] = "updated";
        answer_body["groups"] = body.groups.size();
        return answer_body;
      });
  if (changed && state.api_keys) state.api_keys->forget_user(body.user_id);
  return changed;
}

storage::Result<Json> replace_user_companies(const AppState& state, const http::Request& request,
                                             const SetCompaniesBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Unlinking a company also ends the user's groups there (its own Admin
  // group gives access by itself), so the guard watches the change.
  auto changed = run_guarded_user_change(
      state, "error.auth.last_admin_demote",
      [&body](storage::Connection& c) -> storage::Result<Json> {
        if (auto found = require_user_row(c, body.user_id); !found) {
          return std::unexpected(std::move(found.error()));
        }
        if (auto known = require_known_companies(c, body.companies); !known) {
          return std::unexpected(std::move(known.error()));
        }
        if (auto ok = storage::replace_user_companies(c, body.user_id, body.companies); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        Json answer_body = Json::object();
        answer_body["status"] = "updated";
        answer_body["companies"] = body.companies.size();
        return answer_body;
      });
  // The user's keys are checked against his access at every use; their
  // digests go too, so the next use verifies the key again.
  if (changed && state.api_keys) state.api_keys->forget_user(body.user_id);
  return changed;
}

}  // namespace

http::Response set_user_groups(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SetUserGroupsBody);
  if (!body) return std::move(body.error());
  return answer(replace_user_groups(state, request, *body));
}

http::Response set_user_companies(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SetCompaniesBody);
  if (!body) return std::move(body.error());
  return answer(replace_user_companies(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
