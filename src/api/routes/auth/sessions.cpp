/*
 * Creates session rows and supplies the small time and caller checks that handlers share.
 * insert_session ties the main path together: it draws a token, has the configured lifetime turned
 * into an expiry text, and writes the row under the token's digest. Nothing is kept between calls,
 * and the current time comes in as `now`.
 */
#include "api/routes/auth/sessions.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "core/query_reader.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::auth {

namespace {

constexpr std::int64_t kDefaultLifetimeHours = 24;
constexpr std::int64_t kSecondsPerHour = 3600;

}  // namespace

std::int64_t session_lifetime_hours(storage::Connection& conn) {
  const std::string text =
      storage::setting_get(conn, storage::kDefaultCompany, "session_duration_hours", "24");
  auto hours = core::query::parse_integer<std::int64_t>(text);
  return hours ? *hours : kDefaultLifetimeHours;
}

std::string session_expiry(const core::Timestamp& now, std::int64_t hours) {
  std::int64_t seconds = 0;
  std::optional<core::Timestamp> at;
  // The setting can hold any 64-bit number, and hours near its maximum no longer fit once
  // multiplied by 3600. On overflow `at` stays empty, so the fallback below adds 24 * 3600 = 86400
  // seconds instead.
  if (!__builtin_mul_overflow(hours, kSecondsPerHour, &seconds)) {
    at = now.checked_add_seconds(seconds);
  }
  if (!at) at = now.checked_add_seconds(kDefaultLifetimeHours * kSecondsPerHour);
  // Even the 24-hour sum can fail near the end of the range; the latest time then stands in.
  return (at ? *at : core::Timestamp::max()).to_rfc3339();
}

storage::Result<NewSession> insert_session(storage::Connection& conn, std::string_view user_id,
                                           bool verified, const core::Timestamp& now) {
  NewSession session;
  session.token = core::new_uuid_v4();
  session.expires_at = session_expiry(now, session_lifetime_hours(conn));
  auto inserted = conn.execute(
      "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)",
      {session_token_digest(session.token), std::string(user_id), session.expires_at,
       std::int64_t{verified ? 1 : 0}});
  // The token is dropped with the error, so no caller receives one that has no row.
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return session;
}

bool is_after(std::string_view at, const core::Timestamp& now) {
  auto t = core::Timestamp::parse_rfc3339(at);
  // Text that does not parse gives false, as does a time equal to `now`.
  return t && *t > now;
}

bool still_locked(std::optional<std::string_view> until, const core::Timestamp& now) {
  return until && is_after(*until, now);
}

std::vector<std::string> numbered_sql_placeholders(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back("?" + std::to_string(i + 2));
  return out;
}

std::vector<std::string> collect_company_id_column(const std::vector<storage::Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const storage::Row& r : rows) out.push_back(r.str("company_id"));
  return out;
}

bool is_local_caller(const http::Request& request) {
  return is_loopback_address(client_address(request));
}

}  // namespace tallvane::api::routes::auth
