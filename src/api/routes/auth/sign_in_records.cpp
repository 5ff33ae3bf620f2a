/*
 * Turns JSON bodies and the invitation query into plain records. Each function makes an empty
 * record, binds key names to its fields and lets the reader's read fill it or give the refusal.
 * Keep the bindings in the order of the struct's fields, because the array form is promised in
 * that order.
 */
#include "api/routes/auth/sign_in_records.hpp"

namespace tallvane::api::routes::auth {

using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Result<LoginRequest> read_LoginRequest(Value v) {
  LoginRequest r;
  RecordReader reader("LoginRequest");
  reader.required("username", r.username);
  reader.required("password", r.password);
  return reader.read(v, r);
}

Result<SetupBody> read_SetupBody(Value v) {
  SetupBody r;
  RecordReader reader("SetupBody");
  reader.required("username", r.username);
  reader.required("password", r.password);
  // A body without this key is accepted and leaves the field empty; setup then shows the username
  // instead. Being last, it can also be left off an array, as in two values for username and
  // password.
  reader.optional("display_name", r.display_name).has_default();
  return reader.read(v, r);
}

Result<TotpLoginBody> read_TotpLoginBody(Value v) {
  TotpLoginBody r;
  RecordReader reader("TotpLoginBody");
  reader.required("session_id", r.session_id);
  reader.required("code", r.code);
  return reader.read(v, r);
}

Result<TotpVerifyBody> read_TotpVerifyBody(Value v) {
  TotpVerifyBody r;
  RecordReader reader("TotpVerifyBody");
  reader.required("code", r.code);
  return reader.read(v, r);
}

Result<ResetPasswordTokenBody> read_ResetPasswordTokenBody(Value v) {
  ResetPasswordTokenBody r;
  RecordReader reader("ResetPasswordTokenBody");
  reader.required("token", r.token);
  reader.required("new_password", r.new_password);
  return reader.read(v, r);
}

Result<AcceptInviteBody> read_AcceptInviteBody(Value v) {
  AcceptInviteBody r;
  RecordReader reader("AcceptInviteBody");
  reader.required("token", r.token);
  reader.required("password", r.password);
  return reader.read(v, r);
}

Result<ForgotPasswordBody> read_ForgotPasswordBody(Value v) {
  ForgotPasswordBody r;
  RecordReader reader("ForgotPasswordBody");
  reader.required("email", r.email);
  return reader.read(v, r);
}

// The core::query names are spelled out because the using lines above bind Result and RecordReader
// to the JSON versions.
core::query::Result<InviteTokenQuery> read_InviteTokenQuery(std::string_view raw_query) {
  InviteTokenQuery q;
  core::query::RecordReader r;
  r.required("token", q.token);
  return r.read(raw_query, q);
}

}  // namespace tallvane::api::routes::auth
