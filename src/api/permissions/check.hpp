// api::permissions — who may use which company and hold which permission key.
//
// Company access (one rule, used by the authentication layer, the request
// context and require_company_access): an installation administrator — a
// member of the `Admin` group of company `default` — may use every company;
// anyone else may use the companies linked to them in `user_companies` and a
// company in whose own `Admin` group they are. A user with no links uses no
// company at all.
//
// Permission keys: a user holds in a company the keys of his groups there.
// An API-key request acts with the keys of the key's user in the key's
// company, never in another. Refusals of the checks are Validation errors with
// the bare keys "error.unauthorized" and "error.permission_denied" (answered 400).
//
// The rules' reading of the database is identity/access.hpp; this is the
// frame that applies them to a request.
// Thread-safety: stateless functions over the pool. The authentication layer
// keeps what it read in a SessionCache that any committed write empties, so a
// changed membership still counts from the next request on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "storage/db.hpp"

namespace tallvane::api::permissions {

// Changes to who holds which rights (users, their passwords, groups and
// companies, invitations, groups and their keys, API keys) are a person's act:
// a request admitted by an API key gets AccessDenied
// "error.access_denied.api_key". Other requests pass.
storage::Result<void> refuse_api_key(const http::Request& request);

// The caller as the checks see him: the identity the authentication layer
// attached, or — for a request it did not admit (a public path) — the live
// session of its `x-session-id`. API keys are only ever taken from the layer.
struct Caller {
  std::string user_id;
  std::optional<std::string> key_company;  // set for an API key (empty: unbound key)
};
std::optional<Caller> caller_of(const AppState& state, const http::Request& request);

// The user of the request's live session (never an API key's user); none when
// there is no live session. Never fails.
std::optional<std::string> session_user_id(const AppState& state, const http::Request& request);

// The caller must hold `key` in `company_id` (the company the action concerns,
// as the handler resolved it). Passes at once in single-user mode. The first
// form finds the caller itself (caller_of); the second takes the one the
// handler found already, so a session is looked up once per request.
storage::Result<void> require_permission(const AppState& state, const http::Request& request,
                                         std::string_view company_id, std::string_view key);
storage::Result<void> require_permission(const AppState& state, const http::Request& request,
                                         std::string_view company_id, std::string_view key,
                                         const std::optional<Caller>& caller);

// The caller must be allowed to use `company_id`. Passes at once in
// single-user mode.
storage::Result<void> require_company_access(const AppState& state, const http::Request& request,
                                             std::string_view company_id);

// Installation-wide actions (the monitor): the caller must hold `key` in
// company `default`. Refusals: AuthFailed "error.auth.no_session" without a
// credential, "error.auth.invalid_session" for a session that is not live,
// AccessDenied "error.access_denied.admin_only" without the key.
storage::Result<std::string> require_session_permission(const AppState& state,
                                                        const http::Request& request,
                                                        std::string_view key);

}  // namespace tallvane::api::permissions
