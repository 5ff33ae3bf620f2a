// The proactive checks on a new booking: each looks at the stored booking and
// at the company's earlier ones and reports what looks wrong as warnings. They
// never block, change or undo anything, and never fail: a query that fails
// counts as one without rows. The booking service runs them after the commit
// through its seam (journal/booking_checks.hpp); the server installs them at
// start-up with install_booking_checks().
// Thread-safety: the checks are stateless; a run reads through the context's
// shared reader or, without one, pooled connections of its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "journal/booking_checks.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

class Check {
 public:
  virtual ~Check() = default;
  // The check's name, the first part of its warnings' keys.
  virtual std::string_view name() const = 0;
  // The warnings found for the stored booking of `input`, possibly none.
  virtual std::vector<journal::CheckWarning> run(const journal::CheckContext& input) const = 0;
};

using CheckList = std::vector<std::unique_ptr<const Check>>;

// The checks switched on, in their fixed order: duplicate_invoice,
// private_account, vat_rate_consistency, outlier_amount. None when the master
// switch is off.
CheckList build_enabled_checks(const journal::ChecksConfig& config);

// The checks one after the other in list order, their warnings concatenated.
// Without a reader in `input` they share one pooled connection and one read
// transaction: one wait for a connection instead of one per check, and each
// check finds the pages the one before it read still cached.
std::vector<journal::CheckWarning> run_booking_checks(const CheckList& checks,
                                                      const journal::CheckContext& input);

// The connection a check reads through: the context's shared reader, else
// one taken from its pool (none when that fails or there is no pool).
class CheckReader {
 public:
  explicit CheckReader(const journal::CheckContext& input);
  storage::Connection* get() { return conn_; }

 private:
  std::optional<storage::PooledConnection> own_;
  storage::Connection* conn_ = nullptr;
};

// Puts build_enabled_checks and run_booking_checks into the booking service's
// seam (journal::set_booking_checks_runner).
void install_booking_checks();

}  // namespace tallvane::checks
