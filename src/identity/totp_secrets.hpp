// identity TOTP secrets at rest — a user's TOTP secret is kept sealed under the
// installation's master key (storage::seal_bound_secret), bound to the user
// and the column, so a copy of the database or a value moved to another row
// gives no usable secret. `users.totp_secret` holds the secret in force;
// `users.totp_pending_secret` a newly set-up one until a first code confirms
// it. A stored value that does not open is an error, never used as a secret.
// Thread-safety: stateless; the master key is the storage layer's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::identity {

// The binding of each column: "totp:<user id>" and "totp_pending:<user id>".
std::string totp_secret_binding(std::string_view user_id);
std::string pending_totp_secret_binding(std::string_view user_id);

// The sealed text of a Base32 secret for the column.
storage::Result<std::string> seal_totp_secret(std::string_view user_id, std::string_view secret);
storage::Result<std::string> seal_pending_totp_secret(std::string_view user_id,
                                                      std::string_view secret);

// The Base32 secret of a stored value; Internal for one that is not sealed,
// is damaged or does not open (the text never holds the value).
storage::Result<std::string> open_totp_secret(std::string_view user_id, std::string_view stored);
storage::Result<std::string> open_pending_totp_secret(std::string_view user_id,
                                                      std::string_view stored);

// Seals every non-empty secret of either column still stored in clear (left
// by an older version or written by hand); run once by start-up after the
// master key is installed. A row is rewritten only while it still holds the
// value that was read. Gives the number of values sealed; an error stops the
// pass, values sealed before it stay so.
storage::Result<std::uint64_t> seal_clear_totp_secrets(storage::Pool& pool);

}  // namespace tallvane::identity
