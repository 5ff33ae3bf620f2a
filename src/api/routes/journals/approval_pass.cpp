#include "api/routes/journals/approval_pass.hpp"

#include <vector>

#include "api/approvals/seam.hpp"
#include "core/uuid.hpp"

namespace tallvane::api::routes::journals {

namespace {

using approvals::MatchedTransactionRule;

std::string step_error(std::string_view step, const storage::DomainError& error) {
  return std::string(step) + ": " + error.message;
}

void notify_all(storage::Pool& pool, std::string_view company_id,
                const std::vector<MatchedTransactionRule>& rules, std::int64_t id,
                const storage::Transaction& t) {
  for (const auto& rule : rules) {
    approvals::notify_approvers(pool,
                                {std::string(company_id), rule.approver_group_id, rule.rule_name,
                                 rule.hard ? "hard" : "soft", t.journal_id, t.description, id});
  }
}

// Writes the requests (and, when asked, cancels the pending ones and writes
// the posted flag) in one transaction.
std::expected<bool, std::string> write_requests(storage::Pool& pool, std::string_view company_id,
                                                std::int64_t id,
                                                const std::vector<MatchedTransactionRule>& rules,
                                                bool reevaluate) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(step_error("begin tx", conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(step_error("begin tx", tx.error()));
  const std::string company(company_id);
  if (reevaluate) {
    auto cancelled = tx->conn().execute(
        "UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), "
        "decision_reason = 'auto: tx gewijzigd' WHERE company_id = ?1 AND transaction_id = ?2 "
        "AND status = 'pending'",
        {company, id});
    if (!cancelled) return std::unexpected(step_error("cancel pending", cancelled.error()));
  }
  bool hard = false;
  for (const auto& rule : rules) {
    hard = hard || rule.hard;
    auto inserted = tx->conn().execute(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')",
        {new_approval_request_id(), company, id, rule.rule_id,
         std::string(rule.hard ? "hard" : "soft"), rule.approver_group_id});
    if (!inserted) return std::unexpected(step_error("insert request", inserted.error()));
  }
  if (reevaluate) {
    auto posted = tx->conn().execute(
        "UPDATE transactions SET is_posted = ?1 WHERE company_id = ?2 AND id = ?3",
        {std::int64_t{hard ? 0 : 1}, company, id});
    if (!posted) return std::unexpected(step_error("update is_posted", posted.error()));
  } else if (hard) {
    auto locked = tx->conn().execute(
        "UPDATE transactions SET is_posted = 0 WHERE company_id = ?1 AND id = ?2", {company, id});
    if (!locked) return std::unexpected(step_error("lock tx", locked.error()));
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(step_error("commit", ok.error()));
  return hard;
}

}  // namespace

std::string new_approval_request_id() { return "apr_" + core::new_uuid_v4_simple(); }

std::expected<storage::CreateResult, std::string> insert_approval_requests(
    storage::Pool& pool, std::string_view company_id, std::int64_t transaction_id,
    const storage::Transaction& transaction) {
  storage::Transaction stored = transaction;
  stored.id = transaction_id;
  auto rules = approvals::match_transaction_rules(pool, company_id, stored);
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (rules->empty()) return storage::CreateResult{0, false};
  auto hard = write_requests(pool, company_id, transaction_id, *rules, false);
  if (!hard) return std::unexpected(std::move(hard.error()));
  notify_all(pool, company_id, *rules, transaction_id, stored);
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), *hard};
}

std::expected<storage::CreateResult, std::string> reevaluate_transaction_approvals(
    storage::Pool& pool, std::string_view company_id, const storage::Transaction& transaction) {
  auto rules = approvals::match_transaction_rules(pool, company_id, transaction);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto hard = write_requests(pool, company_id, transaction.id, *rules, true);
  if (!hard) return std::unexpected(std::move(hard.error()));
  notify_all(pool, company_id, *rules, transaction.id, transaction);
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), *hard};
}

}  // namespace tallvane::api::routes::journals
