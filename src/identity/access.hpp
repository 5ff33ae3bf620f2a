// identity access — who may use which company and hold which permission key,
// read from the database.
//
// Company access: an installation administrator — a member of the `Admin`
// group of company `default` — may use every company; anyone else may use the
// companies linked to them in `user_companies` and a company in whose own
// `Admin` group they are. A user with no links uses no company at all.
// Permission keys: a user holds in a company the keys of his groups there.
// A scenario (a what-if copy of a company) has no users of its own: its
// parent's links and groups hold in it, and nobody else's.
// Also the API-key rows the authentication frame verifies a presented key
// against.
// Thread-safety: stateless functions; Connections are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/timestamp.hpp"
#include "identity/sessions.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

// What the frame needs to know of a user for one company, read in one query.
struct UserAccess {
  bool administrator = false;  // Admin group of company `default`
  // In a `Readonly` group somewhere and in no `Admin`, `Boekhouder` or `Api` group.
  bool read_only = false;
  bool linked = false;         // `user_companies` names the company
  bool company_admin = false;  // in the company's own `Admin` group

  bool may_use_company() const { return administrator || linked || company_admin; }
};

storage::Result<UserAccess> load_user_access(storage::Connection& conn, std::string_view user_id,
                                             std::string_view company_id);

// Whether `user_id` is an installation administrator (a failing query: no).
bool is_administrator(storage::Connection& conn, std::string_view user_id);

// A live session and its user's access to one company.
struct SessionAccess {
  LiveSession session;
  UserAccess access;
  std::string expires_at;  // as stored, for a later liveness check
};

// What find_live_session and load_user_access give together, in one query:
// nullopt when the token names no live session. A failing query is an error.
storage::Result<std::optional<SessionAccess>> load_session_access(storage::Connection& conn,
                                                                  std::string_view token,
                                                                  std::string_view company_id,
                                                                  const core::Timestamp& now);

// A live API key row (active, of an active user) with its owner's access to
// one company, read in one query by the key's row id.
struct KeyAccess {
  std::string key_company;  // empty: bound to none
  std::string user_id;
  bool has_prefix = false;
  UserAccess access;
};

// nullopt when the id names no live key. A failing query is an error.
storage::Result<std::optional<KeyAccess>> load_key_access(storage::Connection& conn,
                                                          std::string_view key_id,
                                                          std::string_view company_id);

// A stored key that may be the presented one.
struct KeyCandidate {
  std::string id;
  std::string key_hash;
  std::string company_id;
  std::string user_id;
  bool has_prefix = false;
};

// The active keys of active users stored under `prefix`, then those stored
// before prefixes existed (no prefix at all), each group in row order.
storage::Result<std::vector<KeyCandidate>> read_key_candidates(storage::Connection& conn,
                                                               std::string_view prefix);

// Gives a key stored before prefixes existed its prefix, so its next use is
// found without a check against every key lacking one. A row that has one
// already is left alone.
storage::Result<void> set_missing_key_prefix(storage::Connection& conn, std::string_view key_id,
                                             std::string_view prefix);

// True when the user's groups (all companies) include "Readonly" and none of
// "Admin", "Boekhouder" and "Api".
storage::Result<bool> is_readonly_user(storage::Connection& conn, std::string_view user_id);

// The keys the user holds in the company, on the caller's connection.
storage::Result<std::unordered_set<std::string>> load_user_permissions(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       std::string_view user_id);

// The keys the user holds in the company; a failing query gives none.
std::unordered_set<std::string> load_user_permissions(storage::Pool& db,
                                                      std::string_view company_id,
                                                      std::string_view user_id);

bool user_has_permission(storage::Pool& db, std::string_view company_id, std::string_view user_id,
                         std::string_view key);

}  // namespace tallvane::identity
