// identity sessions — the rows of `sessions`. A session's token is a random
// UUID v4 the client receives once; the row stores only its digest
// (session_token_digest), so a copy of the database signs nobody in. A token
// names a live session when the row stored under its digest exists, has not
// expired, is verified (no second factor pending) and belongs to an active
// user. Expiry and lock times are RFC 3339 UTC text ("…+00:00") and are
// compared as instants. Also the small SQL helpers the account functions
// share: numbered `IN` placeholders and the company-id column of rows.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

// The value stored in `sessions.id` for a raw session token: its SHA-256 as 64
// lower-case hex digits. Tokens are never stored or looked up in clear; every
// writer and reader of `sessions` goes through this function.
std::string session_token_digest(std::string_view token);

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

// A session row with its user, whatever its state.
struct SessionOwner {
  std::string user_id;
  std::string expires_at;
  bool verified = true;  // a NULL counts as verified
  std::string username;
  std::string display_name;
  bool active = true;
  std::optional<std::string> locale;
};

// The row stored under a raw token's digest; nullopt when none.
storage::Result<std::optional<SessionOwner>> find_session_owner(storage::Connection& conn,
                                                                std::string_view token);

// Ends the session of a raw token (none: nothing changes).
storage::Result<void> delete_session(storage::Connection& conn, std::string_view token);

// The lifetime of new sessions in hours: the setting `session_duration_hours`
// of company `default` read as a signed decimal integer (an optional sign and
// digits, nothing else); any other text means 24.
std::int64_t session_lifetime_hours(storage::Connection& conn);

// `now` plus `hours`, in the stored form; 24 hours when the sum leaves the
// range of a timestamp. Zero or negative hours give an expiry already passed.
std::string session_expiry(const core::Timestamp& now, std::int64_t hours);

struct NewSession {
  std::string token;  // what the client sends from now on; never stored
  std::string expires_at;
};

// Inserts a session of `user_id` (verified = 0 while a second factor is
// outstanding) under the digest of a fresh token.
storage::Result<NewSession> insert_session(storage::Connection& conn, std::string_view user_id,
                                           bool verified, const core::Timestamp& now);

// True when `at` reads as a time strictly later than `now`.
bool is_after(std::string_view at, const core::Timestamp& now);

// True when `until` is set and strictly later than `now`.
bool still_locked(std::optional<std::string_view> until, const core::Timestamp& now);

// "?2", "?3", ... "?{count + 1}": the list after a fixed ?1 (the company id)
// in an `IN (...)` clause; joined with ", " by the caller.
std::vector<std::string> numbered_sql_placeholders(std::size_t count);

// The text column `company_id` of each row, in row order.
std::vector<std::string> collect_company_id_column(const std::vector<storage::Row>& rows);

}  // namespace tallvane::identity
