#include "approvals/decision.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "approvals/apply.hpp"
#include "approvals/pending_change.hpp"
#include "core/logging.hpp"
#include "storage/company_build.hpp"

namespace tallvane::approvals {

namespace {

storage::DomainError decision_error(std::string_view reason) {
  return storage::DomainError::validation("error.approval." + std::string(reason));
}

constexpr std::string_view kDecisionRequestSql = R"(
  SELECT ar.transaction_id, ar.pending_change_id, ar.mode, ar.required_group_id, ar.status,
         ar.requested_by, pc.requested_by AS change_requested_by
  FROM approval_requests ar
  LEFT JOIN pending_changes pc ON pc.company_id = ar.company_id AND pc.id = ar.pending_change_id
  WHERE ar.company_id = ?1 AND ar.id = ?2
)";

// A hard request still pending, or rejected with no change of the booking
// answering it since, keeps the booking out of the books.
constexpr std::string_view kBlockingHardRequestsSql = R"(
  SELECT COUNT(*) FROM approval_requests
  WHERE company_id = ?1 AND transaction_id = ?2 AND pending_change_id IS NULL
    AND mode = 'hard' AND (status = 'pending' OR (status = 'rejected' AND superseded = 0))
)";

// Whether the decider booked or changed the booking the request is about.
constexpr std::string_view kBookingAuthorSql = R"(
  SELECT 1 FROM transaction_authors WHERE company_id = ?1 AND transaction_id = ?2 AND user_id = ?3
)";

// The pending change's consequence of the decision, inside the decision's
// transaction. A change that fails to be carried out is rejected with the
// reason; nothing of it stays, and the request stays decided. A change a
// long write of its company refuses is no such failure: the refusal is
// returned as it came, so the caller decides nothing and the change stays
// pending, to be approved after the write. True when the change was
// carried out.
storage::Result<bool> settle_pending_change(storage::Connection& conn, const std::string& company,
                                            const PendingChange& change, const core::Clock& clock,
                                            bool approved, const std::string& decider,
                                            const std::optional<std::string>& reason) {
  if (change.status != "pending") return false;
  const std::vector<storage::Value> key{company, change.id};
  if (!approved) {
    auto done = conn.execute(
        "UPDATE pending_changes SET status = 'rejected', decided_at = ?5, "
        "decided_by = ?3, decision_reason = ?4 WHERE company_id = ?1 AND id = ?2 "
        "AND status = 'pending'",
        {company, change.id, decider,
         reason ? storage::Value(*reason) : storage::Value(storage::Null{}), clock.now_sqlite()});
    if (!done) return std::unexpected(std::move(done.error()));
    return false;
  }
  auto open = conn.query_one(
      "SELECT COUNT(*) FROM approval_requests WHERE company_id = ?1 AND pending_change_id = ?2 "
      "AND status = 'pending'",
      key);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open && (**open).int64(0) > 0) return false;
  if (auto ok = conn.execute_once("SAVEPOINT approval_apply"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto applied = carry_out_pending_change(conn, change, clock);
  std::optional<std::string> failure;
  if (applied) {
    if (auto ok = conn.execute_once("RELEASE approval_apply"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    if (applied.error().long_write) return std::unexpected(std::move(*applied.error().long_write));
    failure = std::move(applied.error().reason);
    if (auto ok = conn.execute_once("ROLLBACK TO approval_apply"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = conn.execute_once("RELEASE approval_apply"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto done = conn.execute(
      "UPDATE pending_changes SET status = ?3, decided_at = ?6, decided_by = ?4, "
      "decision_reason = ?5 WHERE company_id = ?1 AND id = ?2 AND status = 'pending'",
      {company, change.id, std::string(failure ? "rejected" : "applied"), decider,
       failure ? storage::Value(*failure) : storage::Value(storage::Null{}), clock.now_sqlite()});
  if (!done) return std::unexpected(std::move(done.error()));
  return !failure;
}

// Whether a carried-out `change` hid a company whose rows are still to go.
bool removes_company(const PendingChange& change) {
  return change.entity_type == "company" && change.operation == "delete" &&
         change.entity_id.has_value();
}

}  // namespace

storage::Result<DecisionOutcome> decide_approval_request(storage::Connection& conn,
                                                         const ApprovalDecision& decision,
                                                         const core::Clock& clock) {
  const std::string& company = decision.company_id;
  const std::string& decider = decision.decider;
  // A purged company's rows, removed after the commit; marked as worked on
  // from before it, so the integrity loop's sweep leaves them to this call.
  std::optional<std::string> removed_company;
  std::optional<storage::ActiveCompanyBuild> removing;
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto found = conn.query_one(kDecisionRequestSql, {company, decision.request_id});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::unexpected(storage::DomainError::not_found("ApprovalRequest", decision.request_id));
  const storage::Row& row = **found;
  const std::int64_t transaction_id = row.int64("transaction_id");
  const auto change_id = row.text("pending_change_id");
  const bool hard = row.str("mode") == "hard";
  const std::string group = row.str("required_group_id");
  if (row.str("status") != "pending") return std::unexpected(decision_error("already_decided"));
  if (group.empty() || decider.empty()) return std::unexpected(decision_error("group_mismatch"));
  auto member = conn.query_one(
      "SELECT 1 FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
      {company, decider, group});
  if (!member) return std::unexpected(std::move(member.error()));
  if (!*member) return std::unexpected(decision_error("group_mismatch"));
  // Nobody decides what he asked for himself, whether a booking or a change,
  // nor a booking he booked or changed.
  if (row.text("requested_by") == decider || row.text("change_requested_by") == decider) {
    return std::unexpected(decision_error("own_request"));
  }
  if (!change_id && transaction_id != 0) {
    auto author = conn.query_one(kBookingAuthorSql, {company, transaction_id, decider});
    if (!author) return std::unexpected(std::move(author.error()));
    if (*author) return std::unexpected(decision_error("own_request"));
  }
  const bool approved = decision.approve;
  DecisionOutcome outcome{approved ? "approved" : "rejected", std::nullopt};
  auto decided = conn.execute(
      "UPDATE approval_requests SET status = ?3, decided_by = ?4, decided_at = ?5, "
      "decision_reason = ?6 WHERE company_id = ?1 AND id = ?2 AND status = 'pending'",
      {company, decision.request_id, outcome.status, decider, clock.now_sqlite(),
       decision.reason ? storage::Value(*decision.reason) : storage::Value(storage::Null{})});
  if (!decided) return std::unexpected(std::move(decided.error()));
  if (*decided != 1) return std::unexpected(decision_error("already_decided"));
  if (!change_id) {
    if (hard && approved && transaction_id != 0) {
      auto blocking = conn.query_one(kBlockingHardRequestsSql, {company, transaction_id});
      if (!blocking) return std::unexpected(std::move(blocking.error()));
      if (*blocking && (**blocking).int64(0) == 0) {
        auto released =
            conn.execute("UPDATE transactions SET is_posted = 1 WHERE company_id = ?1 AND id = ?2",
                         {company, transaction_id});
        if (!released) return std::unexpected(std::move(released.error()));
      }
    }
  } else {
    auto change = load_pending_change(conn, company, *change_id);
    if (!change) return std::unexpected(std::move(change.error()));
    if (!*change) {
      outcome.missing_change = storage::DomainError::not_found("PendingChange", *change_id);
    } else {
      auto settled = settle_pending_change(conn, company, **change, clock, approved, decider,
                                           decision.reason);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled && removes_company(**change)) {
        removed_company = *(**change).entity_id;
        removing.emplace(*removed_company);
      }
    }
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  if (removed_company) {
    // The company went with the decision; its rows follow in slices, other
    // writers taking their turn in between. A failure leaves them registered
    // for the sweep, and the decision stands.
    if (auto gone = storage::remove_company_rows_in_slices(conn, *removed_company); !gone) {
      core::log::get("tallvane::approvals")
          .warn("Rows of purged company '{}' left to the sweep: {}", *removed_company,
                gone.error().display());
    }
  }
  return outcome;
}

}  // namespace tallvane::approvals
