#include "checks/booking_checks.hpp"

#include <exception>
#include <utility>

#include "checks/duplicate_invoice.hpp"
#include "checks/outlier_amount.hpp"
#include "checks/private_account.hpp"
#include "checks/vat_consistency.hpp"
#include "core/logging.hpp"

namespace tallvane::checks {

CheckList build_enabled_checks(const journal::ChecksConfig& config) {
  CheckList checks;
  if (!config.enabled) return checks;
  if (config.duplicate_invoice) checks.push_back(std::make_unique<DuplicateInvoiceCheck>());
  if (config.private_account) checks.push_back(std::make_unique<PrivateAccountCheck>());
  if (config.vat_rate_consistency) checks.push_back(std::make_unique<VatConsistencyCheck>());
  if (config.outlier_amount) checks.push_back(std::make_unique<OutlierAmountCheck>());
  return checks;
}

CheckReader::CheckReader(const journal::CheckContext& input) {
  if (input.reader != nullptr) {
    conn_ = input.reader;
    return;
  }
  if (input.pool == nullptr) return;
  auto acquired = input.pool->acquire();
  if (!acquired) return;
  own_.emplace(std::move(*acquired));
  conn_ = own_->get();
}

std::vector<journal::CheckWarning> run_booking_checks(const CheckList& checks,
                                                      const journal::CheckContext& input) {
  std::vector<journal::CheckWarning> warnings;
  if (checks.empty()) return warnings;
  // One connection and one snapshot for all checks. With writers holding
  // pooled connections while they wait for the write turn, each further
  // acquire queued behind them; and a commit by another connection empties
  // this one's page cache only between snapshots, not between checks.
  journal::CheckContext shared = input;
  std::optional<storage::PooledConnection> conn;
  if (shared.reader == nullptr && shared.pool != nullptr) {
    if (auto acquired = shared.pool->acquire()) {
      conn.emplace(std::move(*acquired));
      shared.reader = conn->get();
    }
  }
  std::optional<storage::Tx> snapshot;
  if (shared.reader != nullptr && !shared.reader->in_transaction()) {
    if (auto begun = storage::Tx::begin(*shared.reader)) snapshot.emplace(std::move(*begun));
  }
  for (const auto& check : checks) {
    // A check that throws after all only gives fewer warnings: the booking
    // is stored already and its answer must still come.
    try {
      std::vector<journal::CheckWarning> found = check->run(shared);
      for (journal::CheckWarning& w : found) warnings.push_back(std::move(w));
    } catch (const std::exception& e) {
      core::log::get("tallvane::checks")
          .warn("booking check {} on booking {} failed: {}", check->name(), input.transaction_id,
                e.what());
    }
  }
  return warnings;
}

void install_booking_checks() {
  journal::set_booking_checks_runner(
      [](const journal::ChecksConfig& config, const journal::CheckContext& input) {
        return run_booking_checks(build_enabled_checks(config), input);
      });
}

}  // namespace tallvane::checks
