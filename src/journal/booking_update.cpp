#include "journal/booking_update.hpp"

#include <utility>

#include "core/logging.hpp"
#include "journal/approval_pass.hpp"
#include "journal/booking_rules.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::journal {

storage::Result<storage::CreateResult> update_booking(storage::Pool& pool,
                                                      storage::Transaction changed,
                                                      const std::optional<std::string>& editor,
                                                      const core::Clock& clock) {
  ChangedBookingApproval approval;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
    if (!tx) return storage::fail(std::move(tx.error()));
    if (auto ok = convert_to_base_currency(tx->conn(), changed); !ok) {
      return storage::fail(std::move(ok.error()));
    }
    // A savepoint inside this transaction: the period of the new content and
    // the one the booking stands in now are tested, so a booking cannot
    // leave a closed period.
    if (auto ok = modify_transaction(tx->conn(), changed); !ok) {
      return storage::fail(std::move(ok.error()));
    }
    // Dismissed anomalies were judged on the old content. Losing them is no
    // reason to refuse the change.
    (void)tx->conn().execute(
        "DELETE FROM anomaly_dismissals WHERE company_id = ?1 AND transaction_id = ?2",
        {changed.company_id, changed.id});
    auto reevaluated =
        reevaluate_changed_booking_in(tx->conn(), changed.company_id, changed, editor, clock);
    if (!reevaluated) {
      core::log::get("tallvane::journal")
          .error("approval reeval error on tx {}: {}", changed.id, reevaluated.error());
      return storage::fail(storage::DomainError::validation("error.approval.step_failed"));
    }
    approval = std::move(*reevaluated);
    if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  }
  notify_changed_booking_approvers(pool, changed.company_id, approval, changed);
  return approval.result;
}

}  // namespace tallvane::journal
