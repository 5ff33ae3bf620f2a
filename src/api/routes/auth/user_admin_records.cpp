/*
 * Turns a parsed JSON value into the typed request records of the user-administration handlers.
 * Each reader starts from a default record, registers every key together with the member it fills,
 * and calls read last, which gives the filled record or an error. Records may also come as arrays,
 * so the order of the registrations is part of the request format and must not be changed. Only
 * the shape is checked here; rules about values, such as a user needing at least one group, belong
 * to the handlers.
 */
#include "api/routes/auth/user_admin_records.hpp"

namespace tallvane::api::routes::auth {

using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

// The two lists treat absence differently, and create_account relies on it: `companies` stays none
// and leads to the default company, while `groups` becomes empty and is refused there.
Result<CreateUserBody> read_CreateUserBody(Value v) {
  CreateUserBody r;
  RecordReader reader("CreateUserBody");
  reader.required("username", r.username);
  reader.required("password", r.password);
  reader.required("display_name", r.display_name);
  // The array form may end after display_name or after companies.
  reader.optional("companies", r.companies).has_default();
  reader.with_default("groups", r.groups, std::vector<std::string>{});
  return reader.read(v, r);
}

// Only `id` is required, so {"id": "u1"} is a valid record whose other three fields are none.
Result<UpdateUserBody> read_UpdateUserBody(Value v) {
  UpdateUserBody r;
  RecordReader reader("UpdateUserBody");
  reader.required("id", r.id);
  reader.optional("display_name", r.display_name);
  reader.optional("active", r.active);
  reader.optional("email", r.email);
  return reader.read(v, r);
}

// `groups` replaces what the user has in the company, so it must be sent: a forgotten key is an
// error and not an empty list.
Result<SetUserGroupsBody> read_SetUserGroupsBody(Value v) {
  SetUserGroupsBody r;
  RecordReader reader("SetUserGroupsBody");
  reader.required("user_id", r.user_id);
  reader.with_default("company_id", r.company_id, std::string("default"));
  reader.required("groups", r.groups);
  return reader.read(v, r);
}

// `companies` is required for the same reason as `groups` above: the list replaces the present one
// as a whole.
Result<SetCompaniesBody> read_SetCompaniesBody(Value v) {
  SetCompaniesBody r;
  RecordReader reader("SetCompaniesBody");
  reader.required("user_id", r.user_id);
  reader.required("companies", r.companies);
  return reader.read(v, r);
}

Result<ChangePasswordBody> read_ChangePasswordBody(Value v) {
  ChangePasswordBody r;
  RecordReader reader("ChangePasswordBody");
  reader.required("user_id", r.user_id);
  reader.required("new_password", r.new_password);
  return reader.read(v, r);
}

Result<AdminResetPasswordBody> read_AdminResetPasswordBody(Value v) {
  AdminResetPasswordBody r;
  RecordReader reader("AdminResetPasswordBody");
  reader.required("user_id", r.user_id);
  return reader.read(v, r);
}

Result<ChangeOwnPasswordBody> read_ChangeOwnPasswordBody(Value v) {
  ChangeOwnPasswordBody r;
  RecordReader reader("ChangeOwnPasswordBody");
  reader.required("current_password", r.current_password);
  reader.required("new_password", r.new_password);
  return reader.read(v, r);
}

Result<ChangeLocaleBody> read_ChangeLocaleBody(Value v) {
  ChangeLocaleBody r;
  RecordReader reader("ChangeLocaleBody");
  reader.required("locale", r.locale);
  return reader.read(v, r);
}

// An empty object gives a record with both fields none. start_totp_setup looks at them only when
// TOTP is already enabled.
Result<TotpSetupBody> read_TotpSetupBody(Value v) {
  TotpSetupBody r;
  RecordReader reader("TotpSetupBody");
  reader.optional("password", r.password).has_default();
  reader.optional("code", r.code).has_default();
  return reader.read(v, r);
}

Result<TotpDisableBody> read_TotpDisableBody(Value v) {
  TotpDisableBody r;
  RecordReader reader("TotpDisableBody");
  reader.required("password", r.password);
  return reader.read(v, r);
}

// Unlike SetUserGroupsBody, `company_id` has no default here and must be named.
Result<CreateApiKeyBody> read_CreateApiKeyBody(Value v) {
  CreateApiKeyBody r;
  RecordReader reader("CreateApiKeyBody");
  reader.required("name", r.name);
  reader.required("company_id", r.company_id);
  reader.optional("user_id", r.user_id);
  return reader.read(v, r);
}

// `group_ids` keeps an absent list (none) apart from an empty one.
Result<InviteClientBody> read_InviteClientBody(Value v) {
  InviteClientBody r;
  RecordReader reader("InviteClientBody");
  reader.required("company_id", r.company_id);
  reader.required("email", r.email);
  reader.required("display_name", r.display_name);
  reader.optional("group_ids", r.group_ids).has_default();
  return reader.read(v, r);
}

}  // namespace tallvane::api::routes::auth
