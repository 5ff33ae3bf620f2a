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

std::vector<journal::CheckWarning> run_booking_checks(const CheckList& checks,
                                                      const journal::CheckContext& input) {
  std::vector<journal::CheckWarning> warnings;
  for (const auto& check : checks) {
    // A check that throws after all only gives fewer warnings: the booking
    // is stored already and its answer must still come.
    try {
      std::vector<journal::CheckWarning> found = check->run(input);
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
