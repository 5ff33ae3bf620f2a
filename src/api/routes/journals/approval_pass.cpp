/*
 * Applies the approval rules to a booking: each matching rule becomes a pending request, and a
 * hard one takes the booking's posted flag away. The pool-based passes match, write in a
 * transaction of their own and then notify. For a booking still inside its caller's transaction
 * these are three separate calls: match, approve on the caller's connection, notify. A pass that
 * fails tries to leave the booking unposted, and ApprovalFailure carries a second error when even
 * that did not work. The savepoint makes this possible, as it undoes the requests without giving
 * up the transaction.
 */
#include "api/routes/journals/approval_pass.hpp"

#include <vector>

#include "api/approvals/seam.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"

namespace tallvane::api::routes::journals {

namespace {

using approvals::MatchedTransactionRule;

// Names the step in front of the database's message, as in "insert request: " followed by that
// message.
std::string step_error(std::string_view step, const storage::DomainError& error) {
  return std::string(step) + ": " + error.message;
}

// Sends one notice per matched rule, so a group named by two rules is told twice. The pool-based
// passes call it after their commit, so no approver hears of a request that was rolled back.
void notify_all(storage::Pool& pool, std::string_view company_id,
                const std::vector<MatchedTransactionRule>& rules, std::int64_t id,
                const storage::Transaction& t) {
  for (const auto& rule : rules) {
    approvals::notify_approvers(pool,
                                {std::string(company_id), rule.approver_group_id, rule.rule_name,
                                 rule.hard ? "hard" : "soft", t.journal_id, t.description, id});
  }
}

// Shared by each hold in this file. Filtering on the company as well as the id keeps a mismatched
// pair from touching another company's booking. Running it on a booking that is already unposted
// changes nothing, so a repeated hold does no harm.
constexpr std::string_view kHoldSql = R"(
  UPDATE transactions SET is_posted = 0 WHERE company_id = ?1 AND id = ?2
)";

// The outcome of the write: whether a rule is hard, or the failing step and
// whether the booking was held inside the same transaction.
struct WriteFailure {
  std::string text;
  // True when the hold was committed together with the rollback of the requests. False makes
  // held_failure try again on a connection of its own.
  bool held = false;
};

// Writes the requests (and, when asked, cancels the pending ones and writes
// the posted flag) in one transaction. The writes run under a savepoint, so
// that when one fails they are undone and the booking is still held in the
// same transaction.
std::expected<bool, WriteFailure> write_requests(storage::Pool& pool, std::string_view company_id,
                                                 std::int64_t id,
                                                 const std::vector<MatchedTransactionRule>& rules,
                                                 bool reevaluate) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(WriteFailure{step_error("begin tx", conn.error()), false});
  // Immediate mode takes SQLite's write lock at the start, so a competing writer shows up here,
  // before any work is done, and not halfway through the inserts.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(WriteFailure{step_error("begin tx", tx.error()), false});
  const std::string company(company_id);
  // Goes back to the savepoint, writes the hold and commits. The chain stops at the first step
  // that fails, so `held` is true only after the commit. If the third of three inserts fails, the
  // first two and any cancellation are undone, and the one change that lasts is the cleared posted
  // flag.
  auto fail = [&](std::string_view step, const storage::DomainError& error) {
    const bool held = tx->conn().execute_once("ROLLBACK TO approval_pass") &&
                      tx->conn().execute(kHoldSql, {company, id}) && tx->commit();
    return std::unexpected(WriteFailure{step_error(step, error), held});
  };
  // Has to precede the first write, since only what follows it can be undone by `fail`. If it
  // cannot be opened there is nothing to go back to, hence the plain return.
  if (auto ok = tx->conn().execute_once("SAVEPOINT approval_pass"); !ok) {
    return std::unexpected(WriteFailure{step_error("begin tx", ok.error()), false});
  }
  // Cancelling must come before the inserts: the statement matches on status 'pending' and would
  // otherwise cancel the new requests too. Requests that were already decided keep their status.
  if (reevaluate) {
    auto cancelled = tx->conn().execute(
        "UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), "
        "decision_reason = 'auto: tx gewijzigd' WHERE company_id = ?1 AND transaction_id = ?2 "
        "AND status = 'pending'",
        {company, id});
    if (!cancelled) return fail("cancel pending", cancelled.error());
  }
  bool hard = false;
  for (const auto& rule : rules) {
    // One hard rule decides for the booking: soft, hard, soft gives true. Each request still
    // stores the mode of its own rule.
    hard = hard || rule.hard;
    auto inserted = tx->conn().execute(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')",
        {new_approval_request_id(), company, id, rule.rule_id,
         std::string(rule.hard ? "hard" : "soft"), rule.approver_group_id});
    if (!inserted) return fail("insert request", inserted.error());
  }
  // A re-evaluation writes the flag both ways: without a hard rule the booking becomes posted,
  // even if an earlier pass held it. A first pass only ever clears the flag, so a booking with
  // soft rules keeps the value it was stored with.
  if (reevaluate) {
    auto posted = tx->conn().execute(
        "UPDATE transactions SET is_posted = ?1 WHERE company_id = ?2 AND id = ?3",
        {std::int64_t{hard ? 0 : 1}, company, id});
    if (!posted) return fail("update is_posted", posted.error());
  } else if (hard) {
    auto locked = tx->conn().execute(kHoldSql, {company, id});
    if (!locked) return fail("lock tx", locked.error());
  }
  if (auto ok = tx->conn().execute_once("RELEASE approval_pass"); !ok) {
    return fail("commit", ok.error());
  }
  // The savepoint is gone after the release, so `fail` no longer applies here. The failure is
  // reported as not held, and the caller's held_failure then writes the hold separately.
  if (auto ok = tx->commit(); !ok) {
    return std::unexpected(WriteFailure{step_error("commit", ok.error()), false});
  }
  return hard;
}

// A failed pass holds the booking; when its own transaction could not, in a
// statement of its own (after that transaction's connection went back).
ApprovalFailure held_failure(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                             std::string text, bool held) {
  // An empty `hold_error` means the booking is held. unheld_approval_failure depends on this, so
  // set it only when the hold itself failed.
  ApprovalFailure failure{std::move(text), std::nullopt};
  if (held) return failure;
  auto conn = pool.acquire();
  if (!conn) {
    failure.hold_error = std::move(conn.error());
    return failure;
  }
  if (auto ok = (*conn)->execute(kHoldSql, {std::string(company_id), id}); !ok) {
    failure.hold_error = std::move(ok.error());
  }
  return failure;
}

}  // namespace

// A fresh random id for each row, so a rule that matches again in a later pass does not collide
// with its earlier request.
std::string new_approval_request_id() { return "apr_" + core::new_uuid_v4_simple(); }

ApprovalOutcome insert_approval_requests(storage::Pool& pool, std::string_view company_id,
                                         std::int64_t transaction_id,
                                         const storage::Transaction& transaction) {
  // The caller's object may predate the insert that gave the booking its id, so the rules and the
  // notices work on a copy that carries it.
  storage::Transaction stored = transaction;
  stored.id = transaction_id;
  auto rules = approvals::match_transaction_rules(pool, company_id, stored);
  // When matching fails it is unknown whether a hard rule applies, so the booking is held as if
  // one did.
  if (!rules) {
    return std::unexpected(
        held_failure(pool, company_id, transaction_id, std::move(rules.error()), false));
  }
  // Nothing to write for a new booking, so no transaction is opened and the flag stays as it is.
  if (rules->empty()) return storage::CreateResult{0, false};
  auto hard = write_requests(pool, company_id, transaction_id, *rules, false);
  // This tests whether the write failed, not whether a rule was hard: `hard` is an expected around
  // a bool, and the answer is `*hard`.
  if (!hard) {
    return std::unexpected(held_failure(pool, company_id, transaction_id,
                                        std::move(hard.error().text), hard.error().held));
  }
  notify_all(pool, company_id, *rules, transaction_id, stored);
  // The number of requests and whether the booking is held: three matches with one hard rule give
  // {3, true}.
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), *hard};
}

// Kept apart from the write so the caller can match before it opens its transaction. The result
// goes to approve_new_booking_in as it is, a failure included, because that is where a failed
// match leads to a hold.
MatchedRules match_new_booking_rules(storage::Pool& pool, std::string_view company_id,
                                     const storage::Transaction& transaction) {
  return approvals::match_transaction_rules(pool, company_id, transaction);
}

// Neither begins nor commits: the requests and the flag become durable with the caller's commit
// and vanish with its rollback. A failure undoes this pass's own inserts, not the booking that the
// caller wrote before it.
ApprovalOutcome approve_new_booking_in(storage::Connection& conn, std::string_view company_id,
                                       std::int64_t transaction_id, const MatchedRules& rules) {
  const std::string company(company_id);
  // Uses the caller's connection, unlike held_failure. A second connection would not see the
  // uncommitted booking and would have to wait for the write lock that this transaction holds.
  auto held = [&](std::string text) -> ApprovalOutcome {
    ApprovalFailure failure{std::move(text), std::nullopt};
    if (auto ok = conn.execute(kHoldSql, {company, transaction_id}); !ok) {
      failure.hold_error = std::move(ok.error());
    }
    return std::unexpected(std::move(failure));
  };
  if (!rules) return held(rules.error());
  if (rules->empty()) return storage::CreateResult{0, false};
  if (auto ok = conn.execute_once("SAVEPOINT approval_pass"); !ok) {
    return held(step_error("begin tx", ok.error()));
  }
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE closes it. The
  // hold comes last because a rollback after it would undo it as well.
  auto undone = [&](std::string_view step, const storage::DomainError& error) {
    (void)conn.execute_once("ROLLBACK TO approval_pass");
    (void)conn.execute_once("RELEASE approval_pass");
    return held(step_error(step, error));
  };
  bool hard = false;
  for (const auto& rule : *rules) {
    hard = hard || rule.hard;
    auto inserted = conn.execute(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')",
        {new_approval_request_id(), company, transaction_id, rule.rule_id,
         std::string(rule.hard ? "hard" : "soft"), rule.approver_group_id});
    if (!inserted) return undone("insert request", inserted.error());
  }
  if (hard) {
    if (auto locked = conn.execute(kHoldSql, {company, transaction_id}); !locked) {
      return undone("lock tx", locked.error());
    }
  }
  if (auto ok = conn.execute_once("RELEASE approval_pass"); !ok)
    return undone("commit", ok.error());
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), hard};
}

// Takes the pool, not the caller's connection, so it can run once the booking is committed. Given
// the same match result as the write, it sends nothing after a failed or empty match.
void notify_new_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                  const MatchedRules& rules, std::int64_t transaction_id,
                                  const storage::Transaction& transaction) {
  if (!rules || rules->empty()) return;
  storage::Transaction stored = transaction;
  stored.id = transaction_id;
  notify_all(pool, company_id, *rules, transaction_id, stored);
}

// For a booking that was changed after it was stored. No id is passed separately, so
// `transaction.id` must already be the stored one.
ApprovalOutcome reevaluate_transaction_approvals(storage::Pool& pool, std::string_view company_id,
                                                 const storage::Transaction& transaction) {
  auto rules = approvals::match_transaction_rules(pool, company_id, transaction);
  if (!rules) {
    return std::unexpected(
        held_failure(pool, company_id, transaction.id, std::move(rules.error()), false));
  }
  // An empty match is not a shortcut here as it is for a new booking: the write must still run to
  // cancel old pending requests and to post a booking that no hard rule holds any more.
  auto hard = write_requests(pool, company_id, transaction.id, *rules, true);
  if (!hard) {
    return std::unexpected(held_failure(pool, company_id, transaction.id,
                                        std::move(hard.error().text), hard.error().held));
  }
  notify_all(pool, company_id, *rules, transaction.id, transaction);
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), *hard};
}

// Sorts a pass into two cases for the caller. Success, or a failure after which the booking is
// held, gives nullopt, the latter with a log line. Only a booking that could not be held gives an
// error, since it then stays posted without its approval, and that is logged a second time.
std::optional<storage::DomainError> unheld_approval_failure(const ApprovalOutcome& outcome,
                                                            std::string_view what,
                                                            std::int64_t transaction_id) {
  if (outcome) return std::nullopt;
  const ApprovalFailure& failure = outcome.error();
  auto& log = core::log::get("tallvane::api");
  log.error("{} error on tx {}: {}", what, transaction_id, failure.text);
  if (!failure.hold_error) return std::nullopt;
  log.error("booking {} stays posted: holding it failed: {}", transaction_id,
            failure.hold_error->message);
  return failure.hold_error;
}

}  // namespace tallvane::api::routes::journals
