// api::AuthIdentity — who the authentication layer admitted a request as: the
// user of a live session or the user of a verified API key (with the company
// the key is bound to). The layer attaches it to the Request as a typed
// extension, which no client can send; everything after it (request context,
// permission checks, audit trail) reads the caller from here and never from a
// header again. Also the header rules the frame shares (the digest under which
// `sessions` stores a token is identity::session_token_digest).
// Thread-safety: value types and pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/request.hpp"

namespace tallvane::api {

struct AuthIdentity {
  enum class Road { Session, ApiKey };

  Road road = Road::Session;
  std::string user_id;
  // Session road: the stored session id (the token's digest).
  std::string session_id;
  // API-key road: the key's row id and the company it is bound to (empty when
  // the key is bound to none and acts within its user's companies).
  std::string api_key_id;
  std::string key_company;
  // The company of the request's query that the layer found the caller may
  // use (normalised as the request context normalises it); empty when the
  // layer let the request through on an exemption only.
  std::string checked_company;
  // The permission keys the user held in checked_company when the layer read
  // the session (same snapshot as the session); a revoked key counts from the
  // next request on. Null: not read.
  std::shared_ptr<const std::unordered_set<std::string>> checked_permissions;

  bool is_api_key() const { return road == Road::ApiKey; }
};

// The identity the authentication layer attached, or nullptr (public paths,
// paths outside the API).
const AuthIdentity* identity_of(const http::Request& request);

// The headers the frame reads.
inline constexpr std::string_view kSessionHeader = "x-session-id";
inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kKeyCompanyHeader = "x-tallvane-key-company";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// A header value counts only when every byte is a tab or lies in 32..126.
bool is_usable_header_value(std::string_view value);
// The first value of `name` when it is usable; nullopt when absent or not usable.
std::optional<std::string_view> usable_header(const http::Request& request, std::string_view name);

// The API key of a usable `authorization` value "Bearer <key>" (capital B, one
// blank); nullopt when there is none. The key may be empty.
std::optional<std::string_view> bearer_key(const http::Request& request);

// The session token a client presents: the rest of a usable "Bearer " value,
// else the usable `x-session-id` value; nullopt when neither.
std::optional<std::string_view> session_token_from_headers(const http::Request& request);

// The digest of a presented token (identity::session_token_digest), worked
// out once a request: the park hook, the caller's share and the session
// road each need it. Kept on the request with the token it belongs to, so a
// request that presents another token is digested afresh.
std::string credential_digest(http::Request& request, std::string_view token);
// The same without keeping it: the one kept when it was for `token`, else
// worked out now.
std::string credential_digest(const http::Request& request, std::string_view token);

}  // namespace tallvane::api
