#include "api/sessions.hpp"

#include "api/identity.hpp"

namespace tallvane::api {

bool session_is_live(std::string_view expires_at, const core::Timestamp& now) {
  // Compared as instants rather than as text, so a row written with "Z" or
  // another number of fraction digits still expires at the right moment.
  auto at = core::Timestamp::parse_rfc3339(expires_at);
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
  if (!*row) return std::optional<LiveSession>{};
  const storage::Row& r = **row;
  if (!session_is_live(r.str(1), now)) return std::optional<LiveSession>{};
  if (r.int64(2) != 1 || r.int64(3) == 0) return std::optional<LiveSession>{};
  return std::optional<LiveSession>{LiveSession{digest, r.str(0)}};
}

}  // namespace tallvane::api
