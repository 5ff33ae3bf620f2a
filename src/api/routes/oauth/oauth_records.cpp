/*
 * Each reader declares the keys of one request against a fresh record, then lets the shared reader
 * parse the input and return the record or the error. Every key must be declared before `read`
 * runs.
 */
#include "api/routes/oauth/oauth_records.hpp"

namespace tallvane::api::routes::oauth {

core::query::Result<OidcLoginQuery> read_OidcLoginQuery(std::string_view raw_query) {
  OidcLoginQuery q;
  core::query::RecordReader r;
  r.required("provider", q.provider);
  r.optional("redirect_uri", q.redirect_uri);
  return r.read(raw_query, q);
}

core::query::Result<OidcCallbackQuery> read_OidcCallbackQuery(std::string_view raw_query) {
  OidcCallbackQuery q;
  core::query::RecordReader r;
  r.required("code", q.code);
  // A callback without `state` passes here and is refused later, when no pending sign-in is found.
  r.optional("state", q.state);
  return r.read(raw_query, q);
}

core::query::Result<ProviderIdQuery> read_ProviderIdQuery(std::string_view raw_query) {
  ProviderIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  return r.read(raw_query, q);
}

core::json::Result<SaveProviderBody> read_SaveProviderBody(core::json::Value v) {
  SaveProviderBody b;
  core::json::RecordReader r("SaveProviderBody");
  // The order of these declarations is part of the format: in the array form the fifth element is
  // `client_id`.
  r.required("id", b.id);
  r.required("name", b.name);
  r.required("enabled", b.enabled);
  r.required("issuer_url", b.issuer_url);
  r.required("client_id", b.client_id);
  r.required("client_secret", b.client_secret);
  r.optional("scopes", b.scopes);
  r.optional("auto_create_users", b.auto_create_users);
  r.optional("default_role", b.default_role);
  return r.read(v, b);
}

}  // namespace tallvane::api::routes::oauth
