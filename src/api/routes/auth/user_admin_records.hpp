// auth request records — the bodies and queries of the user-administration
// endpoints under /api/v1/auth (users, passwords, groups, company access,
// locale, TOTP set-up and disable, API keys, client invitations). Their
// handlers belong to user administration; these records are what those
// handlers read, by the same rules as the sign-in records. The TOTP set-up
// body is optional and never refused (read it with read_optional_json_body).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records/query_records.hpp"
#include "core/json_reader.hpp"

namespace tallvane::api::routes::auth {

struct CreateUserBody {
  std::string username;
  std::string password;
  std::string display_name;
  std::optional<std::vector<std::string>> companies;  // none: the company "default"
  std::vector<std::string> groups;                    // absent: empty
};

// A field that is none is left unchanged.
struct UpdateUserBody {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<bool> active;
  std::optional<std::string> email;
};

struct SetUserGroupsBody {
  std::string user_id;
  std::string company_id = "default";
  std::vector<std::string> groups;
};

struct SetCompaniesBody {
  std::string user_id;
  std::vector<std::string> companies;
};

struct ChangePasswordBody {
  std::string user_id;
  std::string new_password;
};

struct AdminResetPasswordBody {
  std::string user_id;
};

struct ChangeOwnPasswordBody {
  std::string current_password;
  std::string new_password;
};

struct ChangeLocaleBody {
  std::string locale;
};

// Needed only to replace a secret in force: the password and a current code.
struct TotpSetupBody {
  std::optional<std::string> password;
  std::optional<std::string> code;
};

struct TotpDisableBody {
  std::string password;
};

struct CreateApiKeyBody {
  std::string name;
  std::string company_id;
  std::optional<std::string> user_id;
};

struct InviteClientBody {
  std::string company_id;
  std::string email;
  std::string display_name;
  std::optional<std::vector<std::string>> group_ids;
};

// DELETE /users/delete and /api-keys/revoke: `id` optional text.
using IdQuery = records::TextIdQuery;
// GET /users and /api-keys: `company_id` optional text.
using records::CompanyQuery;

core::json::Result<CreateUserBody> read_CreateUserBody(core::json::Value v);
core::json::Result<UpdateUserBody> read_UpdateUserBody(core::json::Value v);
core::json::Result<SetUserGroupsBody> read_SetUserGroupsBody(core::json::Value v);
core::json::Result<SetCompaniesBody> read_SetCompaniesBody(core::json::Value v);
core::json::Result<ChangePasswordBody> read_ChangePasswordBody(core::json::Value v);
core::json::Result<AdminResetPasswordBody> read_AdminResetPasswordBody(core::json::Value v);
core::json::Result<ChangeOwnPasswordBody> read_ChangeOwnPasswordBody(core::json::Value v);
core::json::Result<ChangeLocaleBody> read_ChangeLocaleBody(core::json::Value v);
// Any readable object; keys other than password and code are skipped.
core::json::Result<TotpSetupBody> read_TotpSetupBody(core::json::Value v);
core::json::Result<TotpDisableBody> read_TotpDisableBody(core::json::Value v);
core::json::Result<CreateApiKeyBody> read_CreateApiKeyBody(core::json::Value v);
core::json::Result<InviteClientBody> read_InviteClientBody(core::json::Value v);

inline core::query::Result<IdQuery> read_IdQuery(std::string_view raw_query) {
  return records::read_IdQuery<std::optional<std::string>>(raw_query);
}
using records::read_CompanyQuery;

}  // namespace tallvane::api::routes::auth
