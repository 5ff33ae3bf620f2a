// auth sessions — how the sign-in handlers make session rows and judge lock
// times. A session's token is a random UUID v4 the client receives once; the
// row stores only its digest (api::session_token_digest), so a copy of the
// database signs nobody in. Expiry and lock times are RFC 3339 UTC text
// ("…+00:00") and are compared as instants; whether a session row is still
// live is the frame's api::session_is_live. Also the small helpers that
// handlers share: numbered `IN` placeholders, the company-id column of rows,
// and whether a caller is on this machine.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "http/request.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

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

// Whether the caller sits on this machine: its address (the socket peer, or
// the forwarded client when a local proxy forwards one) is loopback.
bool is_local_caller(const http::Request& request);

}  // namespace tallvane::api::routes::auth
