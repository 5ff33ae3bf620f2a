// api sessions — the one reading of the `sessions` table the frame does: a
// token (as the client sends it) names a live session when the row stored
// under its digest exists, has not expired, is verified (no second factor
// pending) and belongs to an active user. Used by the authentication layer
// and, for requests it did not admit, by the request context and the checks.
// Thread-safety: stateless; the Connection is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::api {

struct LiveSession {
  std::string session_id;  // the stored id (digest)
  std::string user_id;
};

// True while `expires_at` (RFC 3339 as sessions store it) is not before `now`.
// A text that does not read as a time counts as expired.
bool session_is_live(std::string_view expires_at, const core::Timestamp& now);

// The live session of a raw token; nullopt when none. A failing query is an error.
storage::Result<std::optional<LiveSession>> find_live_session(storage::Connection& conn,
                                                              std::string_view token,
                                                              const core::Timestamp& now);

}  // namespace tallvane::api
