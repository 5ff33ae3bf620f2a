/*
 * Creates, looks up and ends sessions, and does the time arithmetic behind them. A raw token is
 * hashed by `session_token_digest` before it reaches SQL, on insert, lookup and delete alike, so a
 * change to that function would orphan the stored rows. `insert_session` takes its expiry from the
 * configured lifetime through `session_expiry`, and `find_live_session` later tests that text with
 * `session_is_live`.
 */
#include "identity/sessions.hpp"

#include "core/password.hpp"
#include "core/query_reader.hpp"
#include "core/uuid.hpp"
#include "storage/settings.hpp"

namespace tallvane::identity {

namespace {

constexpr std::int64_t kDefaultSessionLifetimeHours = 24;
constexpr std::int64_t kSessionSecondsPerHour = 3600;

}  // namespace

std::string session_token_digest(std::string_view token) { return core::sha256_hex(token); }

bool session_is_live(std::string_view expires_at, const core::Timestamp& now) {
  // Compared as instants rather than as text, so a row written with "Z" or
  // another number of fraction digits still expires at the right moment.
  auto at = core::Timestamp::parse_rfc3339(expires_at);
  // The bound is inclusive: a session expiring at 12:00:00 is still live when `now` is exactly
  // 12:00:00. `is_after` is strict and answers false for the same pair.
  return at.has_value() && !(*at < now);
}

storage::Result<std::optional<LiveSession>> find_live_session(storage::Connection& conn,
                                                              std::string_view token,
                                                              const core::Timestamp& now) {
  const std::string digest = session_token_digest(token);
  auto row = conn.query_one(
      "SELECT s.user_id, s.expires_at, s.verified, u.active FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.id = ?1",
      {digest});
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown token, an expired session, a pending second factor and an inactive user give the
  // same empty result, so the caller cannot tell them apart; only a failed query is an error.
  if (!*row) return std::optional<LiveSession>{};
  const storage::Row& r = **row;
  if (!session_is_live(r.str(1), now)) return std::optional<LiveSession>{};
  if (r.int64(2) != 1 || r.int64(3) == 0) return std::optional<LiveSession>{};
  return std::optional<LiveSession>{LiveSession{digest, r.str(0)}};
}

storage::Result<std::optional<SessionOwner>> find_session_owner(storage::Connection& conn,
                                                                std::string_view token) {
  auto row = conn.query_one(
      "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.active, "
      "u.locale FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1",
      {session_token_digest(token)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<SessionOwner>();
  const storage::Row& r = **row;
  // Expired, unverified and inactive rows are returned too, so a caller that needs a live session
  // has to test these fields itself.
  return std::optional<SessionOwner>(SessionOwner{r.str(0), r.str(1), r.integer(2).value_or(1) != 0,
                                                  r.str(3), r.str(4), r.int64(5) != 0, r.text(6)});
}

storage::Result<void> delete_session(storage::Connection& conn, std::string_view token) {
  // The count of deleted rows is ignored, which makes ending a session twice a success.
  auto done = conn.execute("DELETE FROM sessions WHERE id = ?1", {session_token_digest(token)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::int64_t session_lifetime_hours(storage::Connection& conn) {
  const std::string text =
      storage::setting_get(conn, storage::kDefaultCompany, "session_duration_hours", "24");
  auto hours = core::query::parse_integer<std::int64_t>(text);
  return hours ? *hours : kDefaultSessionLifetimeHours;
}

std::string session_expiry(const core::Timestamp& now, std::int64_t hours) {
  std::int64_t seconds = 0;
  std::optional<core::Timestamp> at;
  // 24 hours give 86400 seconds. A product too large for 64 bits leaves `at` empty, just as a sum
  // outside the timestamp range does, and both cases take the 24-hour fallback below.
  if (!__builtin_mul_overflow(hours, kSessionSecondsPerHour, &seconds)) {
    at = now.checked_add_seconds(seconds);
  }
  if (!at) at = now.checked_add_seconds(kDefaultSessionLifetimeHours * kSessionSecondsPerHour);
  // If `now` is so late that even 24 hours do not fit, the latest timestamp is used.
  return (at ? *at : core::Timestamp::max()).to_rfc3339();
}

storage::Result<NewSession> insert_session(storage::Connection& conn, std::string_view user_id,
                                           bool verified, const core::Timestamp& now) {
  NewSession session;
  // The raw token exists only in the returned struct; once the caller drops it, the row's digest
  // cannot give it back.
  session.token = core::new_uuid_v4();
  session.expires_at = session_expiry(now, session_lifetime_hours(conn));
  auto inserted = conn.execute(
      "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)",
      {session_token_digest(session.token), std::string(user_id), session.expires_at,
       std::int64_t{verified ? 1 : 0}});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return session;
}

bool is_after(std::string_view at, const core::Timestamp& now) {
  auto t = core::Timestamp::parse_rfc3339(at);
  return t && *t > now;
}

bool still_locked(std::optional<std::string_view> until, const core::Timestamp& now) {
  // No lock time, or one that does not parse, means not locked.
  return until && is_after(*until, now);
}

std::vector<std::string> numbered_sql_placeholders(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  // The offset 2 leaves ?1 free: a count of 3 gives ?2, ?3, ?4, and 0 gives an empty list.
  for (std::size_t i = 0; i < count; ++i) out.push_back("?" + std::to_string(i + 2));
  return out;
}

std::vector<std::string> collect_company_id_column(const std::vector<storage::Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const storage::Row& r : rows) out.push_back(r.str("company_id"));
  return out;
}

}  // namespace tallvane::identity
