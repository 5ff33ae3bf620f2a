/*
 * Seals and opens TOTP secrets under a binding made from the column's kind and the user id, and
 * converts values still stored in clear. The seal and open functions of a column build the same
 * binding, so a value opens only through its own pair. `seal_clear_totp_secrets` runs one pass per
 * column on a single pooled connection, using the same seal functions.
 */
#include "identity/totp_secrets.hpp"

#include <utility>

#include "storage/secret_settings.hpp"

namespace tallvane::identity {

// User 7 gets "totp:7" here and "totp_pending:7" below. A pending secret therefore cannot be
// copied into the other column as it stands; it has to be opened and sealed again.
std::string totp_secret_binding(std::string_view user_id) { return "totp:" + std::string(user_id); }

std::string pending_totp_secret_binding(std::string_view user_id) {
  return "totp_pending:" + std::string(user_id);
}

storage::Result<std::string> seal_totp_secret(std::string_view user_id, std::string_view secret) {
  return storage::seal_bound_secret(totp_secret_binding(user_id), secret);
}

storage::Result<std::string> seal_pending_totp_secret(std::string_view user_id,
                                                      std::string_view secret) {
  return storage::seal_bound_secret(pending_totp_secret_binding(user_id), secret);
}

storage::Result<std::string> open_totp_secret(std::string_view user_id, std::string_view stored) {
  return storage::open_bound_secret(totp_secret_binding(user_id), stored);
}

storage::Result<std::string> open_pending_totp_secret(std::string_view user_id,
                                                      std::string_view stored) {
  return storage::open_bound_secret(pending_totp_secret_binding(user_id), stored);
}

namespace {

// One column's pass of seal_clear_totp_secrets. `column` is one of two fixed
// names, never outside input.
storage::Result<std::uint64_t> seal_clear_totp_column(storage::Connection& conn,
                                                      std::string_view column, bool pending) {
  // A column name cannot be a bound SQL parameter, so it is joined into the statement text; the
  // values stay bound.
  const std::string name(column);
  // Selects values that lack the sealed prefix, skipping NULL and empty ones. Values sealed by an
  // earlier run no longer match, so a repeated run does not seal them twice.
  auto rows = conn.query("SELECT id, " + name + " FROM users WHERE " + name + " IS NOT NULL AND " +
                             name + " <> '' AND substr(" + name + ", 1, ?1) <> ?2",
                         {static_cast<std::int64_t>(storage::kSealedSettingPrefix.size()),
                          std::string(storage::kSealedSettingPrefix)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::uint64_t sealed_values = 0;
  for (const storage::Row& row : *rows) {
    const std::string user_id = row.str(0);
    const std::string clear = row.str(1);
    auto sealed =
        pending ? seal_pending_totp_secret(user_id, clear) : seal_totp_secret(user_id, clear);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto written =
        conn.execute("UPDATE users SET " + name + " = ?3 WHERE id = ?1 AND " + name + " = ?2",
                     {user_id, clear, std::move(*sealed)});
    if (!written) return std::unexpected(std::move(written.error()));
    // Zero rows means the value changed after it was read; the newer value is kept and not
    // counted.
    if (*written > 0) ++sealed_values;
  }
  return sealed_values;
}

}  // namespace

storage::Result<std::uint64_t> seal_clear_totp_secrets(storage::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto in_force = seal_clear_totp_column(**conn, "totp_secret", /*pending=*/false);
  if (!in_force) return std::unexpected(std::move(in_force.error()));
  auto pending = seal_clear_totp_column(**conn, "totp_pending_secret", /*pending=*/true);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Counts values, not users: a user with both secrets in clear adds 2.
  return *in_force + *pending;
}

}  // namespace tallvane::identity
