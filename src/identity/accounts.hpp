// identity accounts — the small pieces the sign-in handlers and user
// administration share: counting users, a user's group names, password hashes
// and checks, TOTP code checks (with the time step a code matched, for the
// replay guard), and the last-active-administrator test. Database functions
// take the caller's Connection so a handler never holds two pool connections.
// Failures are DomainError values: Storage with the database's text, Internal
// with the messages below.
// Thread-safety: stateless; Argon2 hashing and checking cost about 19 MiB and
// tens of milliseconds, so call them without holding a connection where you can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/password.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

// "SELECT COUNT(*) FROM users"; inactive users count.
storage::Result<std::int64_t> count_users(storage::Connection& conn);

// The distinct names of the user's groups in every company, sorted; a failing
// query gives the empty list.
std::vector<std::string> user_group_names(storage::Connection& conn, std::string_view user_id);

// The same names, or the failing query's error: for a sign-in, which must
// not make a session on a read that failed.
storage::Result<std::vector<std::string>> read_user_group_names(storage::Connection& conn,
                                                                std::string_view user_id);

// The company ids of the user's `user_companies` rows, in row order.
storage::Result<std::vector<std::string>> user_company_ids(storage::Connection& conn,
                                                           std::string_view user_id);

// The one password rule of every road that sets a password (creation, an
// administrator's, the user's own change, a reset code): at least 6 bytes of
// UTF-8. Validation "error.auth.password_min_length" otherwise.
inline constexpr std::size_t kMinPasswordBytes = 6;
storage::Result<void> require_password_length(std::string_view password);

// Argon2id PHC text; Internal "Password hashing failed: ..." on failure.
storage::Result<std::string> hash_password(std::string_view password);

// Internal "Invalid password hash: ..." for a stored text that is no PHC text;
// false for a mismatch or a hash it cannot use.
storage::Result<bool> verify_password(std::string_view password, std::string_view stored_hash);

// A hash of no one's password, made once with the parameters of every stored
// hash: a sign-in for an unknown user verifies against it, so that it takes
// as long as a wrong password and the answer's timing tells no account apart.
const std::string& dummy_password_hash();

// How many Argon2 verifications have run in this process (a seam for tests).
using core::password_verification_count;

// The time step (Unix seconds / 30) whose 6-digit code equals `code`, among
// the steps before, at and after `now`; nullopt when none does. Internal
// "Invalid TOTP secret" or "TOTP error: ..." for a stored secret that is not
// usable. The code is not trimmed.
storage::Result<std::optional<std::int64_t>> matching_totp_step(std::string_view base32_secret,
                                                                std::string_view code,
                                                                const core::Timestamp& now);

// Whether `code` is valid now for the secret (see matching_totp_step).
storage::Result<bool> verify_totp_code(std::string_view base32_secret, std::string_view code,
                                       const core::Clock& clock);

// The user row a password sign-in reads, by username.
struct SignInAccount {
  std::string id;
  std::string username;
  std::string password_hash;
  std::string display_name;
  bool active = true;
  std::int64_t failed_attempts = 0;
  std::optional<std::string> locked_until;
  bool totp_enabled = false;
  std::optional<std::string> locale;
};
storage::Result<std::optional<SignInAccount>> find_sign_in_account(storage::Connection& conn,
                                                                   std::string_view username);

// The earliest active member of a group named Admin, in any company (the
// account single-user mode signs in as); `password_hash`, `failed_attempts`
// and `locked_until` are not read.
storage::Result<std::optional<SignInAccount>> find_first_admin_account(storage::Connection& conn);

// One more wrong password in the row (incremented in the statement, so
// parallel failures all count); from `lock_threshold` failures on the account
// is locked until `lock_until`. Gives the failures in a row now; nullopt when
// no row was updated.
storage::Result<std::optional<std::int64_t>> add_failed_sign_in(storage::Connection& conn,
                                                                std::string_view user_id,
                                                                std::string_view lock_until,
                                                                std::int64_t lock_threshold);

// A right password: the row's failures and lock are cleared.
storage::Result<void> clear_failed_sign_ins(storage::Connection& conn, std::string_view user_id);

// The installation's first account: `user_id` in company `default`'s built-in
// `Admin` group, made only while `users` is empty (of two setups racing, one
// writes; the other gets Validation "error.auth.setup_already_done"). Without
// that group the setup fails whole (Internal) and the next try starts afresh.
storage::Result<void> create_first_admin(storage::Connection& conn, std::string_view user_id,
                                         std::string_view username, std::string_view password_hash,
                                         std::string_view display_name);

}  // namespace tallvane::identity
