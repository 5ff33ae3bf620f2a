// The proactive booking checks as the booking service sees them: the five
// switches read from the company's own settings, and the seam through which
// the checks component runs its checks on a stored booking (the server
// installs it at start-up: checks::install_booking_checks). Until a runner is
// installed no check is enabled and no warning is found. Checks never fail a
// booking.
// Thread-safety: the runner is swapped under a lock and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"

#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

struct ChecksConfig {
  bool enabled = true;
  bool duplicate_invoice = true;
  bool private_account = true;
  bool vat_rate_consistency = true;
  bool outlier_amount = true;
};

struct CheckContext {
  std::int64_t transaction_id = 0;
  storage::Pool* pool = nullptr;
  std::string company_id;
  storage::Transaction transaction;  // with its stored number
  // A connection in a read transaction the runner shares among its checks,
  // or none: then each check takes a pooled connection of its own.
  storage::Connection* reader = nullptr;
};

struct CheckWarning {
  std::string check_name;
  std::string severity;  // "info", "warning" or "critical"
  std::string message_key;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
};
void to_json(nlohmann::ordered_json& j, const CheckWarning& w);

// "1", "on", "yes", "true" are on; "0", "no", "off", "false" off (trimmed of
// Unicode white space, A-Z in any case); anything else, the empty text
// included, gives `fallback`.
bool parse_bool_setting(std::string_view text, bool fallback);

// The five `checks_*` switches of the company: its own rows only, never
// company `default`'s (a switch set there would silence every company); an
// absent row, a database error or an unknown value counts as on.
ChecksConfig read_checks_config(storage::Pool& pool, std::string_view company_id);
// The same through a connection the caller holds.
ChecksConfig read_checks_config(storage::Connection& conn, std::string_view company_id);

using BookingChecksRunner =
    std::function<std::vector<CheckWarning>(const ChecksConfig&, const CheckContext&)>;

// Runs the enabled checks on a stored booking (none when the master switch is
// off or no runner is installed). The caller must hold no pooled connection
// but the context's reader, if any (the checks take none besides it).
std::vector<CheckWarning> run_booking_checks(const ChecksConfig& config,
                                             const CheckContext& context);
// Installs `runner` (empty: none); returns the one it replaced.
BookingChecksRunner set_booking_checks_runner(BookingChecksRunner runner);

}  // namespace tallvane::journal
