/*
 * Turns the rules that match a booking into approval requests and clears its posted flag when one
 * of them is hard. A stored booking gets a pass that borrows a connection and commits itself; a
 * new or changed booking is handled on the caller's connection, and the caller commits. Mail runs
 * through the pool and belongs after that commit. A failed pass over a stored or new booking
 * undoes its requests through a savepoint and then tries to hold the booking; the re-evaluation of
 * a change has no savepoint and depends on the caller's rollback.
 */
#include "journal/approval_pass.hpp"

#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/settings.hpp"

namespace tallvane::journal {

namespace {

std::string approval_step_error(std::string_view step, const storage::DomainError& error) {
  return std::string(step) + ": " + error.message;
}

// Sends one notice per rule, so a group named by two rules is told twice. The requests are already
// committed by now, which is why a failure to get a connection is only logged and does not change
// the outcome of the pass.
void notify_matched_approvers(storage::Pool& pool, std::string_view company_id,
                              const std::vector<MatchedTransactionRule>& rules, std::int64_t id,
                              const storage::Transaction& t) {
  if (rules.empty()) return;
  {
    // The block gives this connection back before the loop, because notify_approvers receives the
    // pool itself.
    auto conn = pool.acquire();
    if (!conn) {
      core::log::get("tallvane::journal")
          .warn("approvers of tx {} not told: {}", id, conn.error().message);
      return;
    }
    if (!approver_mail_enabled(**conn, company_id)) return;
  }
  for (const auto& rule : rules) {
    notify_approvers(pool, {std::string(company_id), rule.approver_group_id, rule.rule_name,
                            rule.hard ? "hard" : "soft", t.journal_id, t.description, id});
  }
}

// pending_change_id is not set here: the queries below treat rows where it is NULL as the
// booking's own requests.
constexpr std::string_view kInsertRequestSql =
    "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
    "required_group_id, status, requested_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)";

// A missing requester is stored as NULL, not as empty text, so that the IS NOT NULL test in
// kOriginalRequesterSql passes over it.
storage::Value requester_value(const std::optional<std::string>& requester) {
  return requester ? storage::Value(*requester) : storage::Value(storage::Null{});
}

// Repeating this on a booking that is already held changes nothing, so every failure path can run
// it without looking first.
constexpr std::string_view kHoldBookingSql = R"(
  UPDATE transactions SET is_posted = 0 WHERE company_id = ?1 AND id = ?2
)";

// The hard requests that keep a booking out of the books: pending ones, and
// rejected ones no change of the booking has answered yet. With the rule's
// name when the rule still exists.
constexpr std::string_view kOpenHardRequestsSql = R"(
  SELECT ar.rule_id, COALESCE(ar.required_group_id, '') AS required_group_id,
         COALESCE(rule.name, '') AS rule_name
  FROM approval_requests ar
  LEFT JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id
  WHERE ar.company_id = ?1 AND ar.transaction_id = ?2 AND ar.pending_change_id IS NULL
    AND ar.mode = 'hard'
    AND (ar.status = 'pending' OR (ar.status = 'rejected' AND ar.superseded = 0))
  ORDER BY ar.rowid
)";

// Who asked first for the booking's approval: the user who booked it, else
// the requester of its oldest request that names one.
constexpr std::string_view kOriginalRequesterSql = R"(
  SELECT user_id FROM (
    SELECT user_id, 0 AS rank, 0 AS seq FROM transaction_authors
     WHERE company_id = ?1 AND transaction_id = ?2 AND role = 'created'
    UNION ALL
    SELECT requested_by, 1, rowid FROM approval_requests
     WHERE company_id = ?1 AND transaction_id = ?2 AND pending_change_id IS NULL
       AND requested_by IS NOT NULL)
  ORDER BY rank, seq LIMIT 1
)";

// Why a write of requests did not finish, and whether the booking was held
// inside the same transaction.
struct RequestWriteFailure {
  std::string text;
  // True only when the rollback, the hold and the commit all succeeded; otherwise held_failure
  // still has to hold the booking.
  bool held = false;
};

// The rules travel back to the caller because the mail needs them after the commit.
struct RequestsWritten {
  std::vector<MatchedTransactionRule> rules;
  bool hard = false;
};

// Matches the rules and writes the requests (and, when asked, cancels the
// pending ones and writes the posted flag) in one transaction. The match and
// the writes run under a savepoint, so that when one fails they are undone
// and the booking is still held in the same transaction.
std::expected<RequestsWritten, RequestWriteFailure> match_and_write_requests(
    storage::Pool& pool, std::string_view company_id, const storage::Transaction& t,
    const std::optional<std::string>& requester) {
  // Connection and transaction both end with this function, so held_failure and the mail can
  // borrow from the pool afterwards without a second connection being held.
  auto conn = pool.acquire();
  if (!conn) {
    return std::unexpected(RequestWriteFailure{approval_step_error("begin tx", conn.error())});
  }
  // Immediate takes SQLite's write lock at the start, so no other writer can change the rules or
  // the booking between the match and the inserts.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(RequestWriteFailure{approval_step_error("begin tx", tx.error())});
  const std::string company(company_id);
  const std::int64_t id = t.id;
  // ROLLBACK TO undoes the work since the savepoint but leaves the transaction open, so the hold
  // can still be committed in it. If the second of two inserts fails, the first request
  // disappears, is_posted 0 is committed and held is true. The chain stops at its first failure
  // and then reports held as false.
  auto fail_text = [&](std::string text) {
    const bool held = tx->conn().execute_once("ROLLBACK TO approval_pass") &&
                      tx->conn().execute(kHoldBookingSql, {company, id}) && tx->commit();
    return std::unexpected(RequestWriteFailure{std::move(text), held});
  };
  auto fail = [&](std::string_view step, const storage::DomainError& error) {
    return fail_text(approval_step_error(step, error));
  };
  // Without a savepoint there is nothing for fail to roll back to, so this returns directly with
  // held false.
  if (auto ok = tx->conn().execute_once("SAVEPOINT approval_pass"); !ok) {
    return std::unexpected(RequestWriteFailure{approval_step_error("begin tx", ok.error())});
  }
  auto rules = match_transaction_rules(tx->conn(), company_id, t);
  // The matcher's error is already text, so it is passed on without a step name.
  if (!rules) return fail_text(std::move(rules.error()));
  bool hard = false;
  // Soft rules get a request too, but only a hard one holds the booking: one soft and one hard
  // rule give two requests and hard = true.
  for (const auto& rule : *rules) {
    hard = hard || rule.hard;
    auto inserted =
        tx->conn().execute(kInsertRequestSql, {new_approval_request_id(), company, id, rule.rule_id,
                                               std::string(rule.hard ? "hard" : "soft"),
                                               rule.approver_group_id, requester_value(requester)});
    if (!inserted) return fail("insert request", inserted.error());
  }
  if (hard) {
    auto locked = tx->conn().execute(kHoldBookingSql, {company, id});
    if (!locked) return fail("lock tx", locked.error());
  }
  if (auto ok = tx->conn().execute_once("RELEASE approval_pass"); !ok) {
    return fail("commit", ok.error());
  }
  // The savepoint is gone after its release, so a failed commit cannot go through fail; held stays
  // false and the hold is tried again separately.
  if (auto ok = tx->commit(); !ok) {
    return std::unexpected(RequestWriteFailure{approval_step_error("commit", ok.error())});
  }
  return RequestsWritten{std::move(*rules), hard};
}

// A failed pass holds the booking; when its own transaction could not, in a
// statement of its own (after that transaction's connection went back).
ApprovalFailure held_failure(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                             std::string text, bool held) {
  // An empty hold_error tells the caller that the booking is held, so it is filled only when the
  // attempt below fails.
  ApprovalFailure failure{std::move(text), std::nullopt};
  if (held) return failure;
  auto conn = pool.acquire();
  if (!conn) {
    failure.hold_error = std::move(conn.error());
    return failure;
  }
  if (auto ok = (*conn)->execute(kHoldBookingSql, {std::string(company_id), id}); !ok) {
    failure.hold_error = std::move(ok.error());
  }
  return failure;
}

// Mail goes out only on the path where the requests were committed. The result carries the number
// of requests and whether one is hard: two rules, one of them hard, give 2 and true.
ApprovalOutcome run_approval_pass(storage::Pool& pool, std::string_view company_id,
                                  const storage::Transaction& stored,
                                  const std::optional<std::string>& requester) {
  auto written = match_and_write_requests(pool, company_id, stored, requester);
  if (!written) {
    return std::unexpected(held_failure(pool, company_id, stored.id,
                                        std::move(written.error().text), written.error().held));
  }
  notify_matched_approvers(pool, company_id, written->rules, stored.id, stored);
  return storage::CreateResult{static_cast<std::int64_t>(written->rules.size()), written->hard};
}

}  // namespace

std::string new_approval_request_id() { return "apr_" + core::new_uuid_v4_simple(); }

ApprovalOutcome insert_approval_requests(storage::Pool& pool, std::string_view company_id,
                                         std::int64_t transaction_id,
                                         const storage::Transaction& transaction,
                                         const std::optional<std::string>& requester) {
  // The match and the requests take the number from the record, so a copy gets transaction_id in
  // case the caller's record does not carry it yet.
  storage::Transaction stored = transaction;
  stored.id = transaction_id;
  return run_approval_pass(pool, company_id, stored, requester);
}

// An error is returned as it is, not handled here: approve_new_booking_in takes the whole result
// and turns an error into a hold.
MatchedRules match_new_booking_rules(storage::Connection& conn, std::string_view company_id,
                                     const storage::Transaction& transaction) {
  return match_transaction_rules(conn, company_id, transaction);
}

ApprovalOutcome approve_new_booking_in(storage::Connection& conn, std::string_view company_id,
                                       std::int64_t transaction_id, const MatchedRules& rules,
                                       const std::optional<std::string>& requester) {
  const std::string company(company_id);
  // Holds the booking in the caller's open transaction, so the hold lasts only if the caller
  // commits despite the error returned.
  auto held = [&](std::string text) -> ApprovalOutcome {
    ApprovalFailure failure{std::move(text), std::nullopt};
    if (auto ok = conn.execute(kHoldBookingSql, {company, transaction_id}); !ok) {
      failure.hold_error = std::move(ok.error());
    }
    return std::unexpected(std::move(failure));
  };
  // The author is written before the savepoint, so it survives an undone pass and is also recorded
  // when no rule matches or the match failed.
  if (requester) {
    if (auto ok = record_booking_author(conn, company_id, transaction_id, *requester,
                                        BookingAuthorRole::Created);
        !ok) {
      return held(approval_step_error("record author", ok.error()));
    }
  }
  if (!rules) return held(rules.error());
  // With no rules the posted flag stays as the insert wrote it.
  if (rules->empty()) return storage::CreateResult{0, false};
  if (auto ok = conn.execute_once("SAVEPOINT approval_pass"); !ok) {
    return held(approval_step_error("begin tx", ok.error()));
  }
  // ROLLBACK TO keeps the savepoint on the stack, so RELEASE removes it before the caller's
  // transaction goes on. The hold must come after both, or the rollback would undo it as well.
  auto undone = [&](std::string_view step, const storage::DomainError& error) {
    (void)conn.execute_once("ROLLBACK TO approval_pass");
    (void)conn.execute_once("RELEASE approval_pass");
    return held(approval_step_error(step, error));
  };
  bool hard = false;
  for (const auto& rule : *rules) {
    hard = hard || rule.hard;
    auto inserted =
        conn.execute(kInsertRequestSql, {new_approval_request_id(), company, transaction_id,
                                         rule.rule_id, std::string(rule.hard ? "hard" : "soft"),
                                         rule.approver_group_id, requester_value(requester)});
    if (!inserted) return undone("insert request", inserted.error());
  }
  // Still inside the savepoint, so requests and hold stand or fall together.
  if (hard) {
    if (auto locked = conn.execute(kHoldBookingSql, {company, transaction_id}); !locked) {
      return undone("lock tx", locked.error());
    }
  }
  if (auto ok = conn.execute_once("RELEASE approval_pass"); !ok) {
    return undone("commit", ok.error());
  }
  return storage::CreateResult{static_cast<std::int64_t>(rules->size()), hard};
}

bool approver_mail_enabled(storage::Connection& conn, std::string_view company_id) {
  // The company's own row, else the installation's default (on): company
  // `default`'s value must not decide for a company that never chose.
  const std::string value =
      storage::company_setting_get(conn, company_id, "approval.notify.email", "true");
  // The comparison is exact: "True" or "yes" turns the mail off.
  return value == "true" || value == "1";
}

void notify_new_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                  const MatchedRules& rules, std::int64_t transaction_id,
                                  const storage::Transaction& transaction) {
  // A failed match has no rules and so nobody to tell; the booking was held for it in
  // approve_new_booking_in.
  if (!rules || rules->empty()) return;
  storage::Transaction stored = transaction;
  stored.id = transaction_id;
  notify_matched_approvers(pool, company_id, *rules, transaction_id, stored);
}

storage::Result<void> record_booking_author(storage::Connection& conn, std::string_view company_id,
                                            std::int64_t transaction_id, std::string_view user_id,
                                            BookingAuthorRole role) {
  auto ok = conn.execute(
      "INSERT OR IGNORE INTO transaction_authors (company_id, transaction_id, user_id, role) "
      "VALUES (?1, ?2, ?3, ?4)",
      {std::string(company_id), transaction_id, std::string(user_id),
       std::string(role == BookingAuthorRole::Created ? "created" : "edited")});
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Requests that belong to a pending change are kept. If the second delete fails, the first has
// already run, so the caller has to roll back on an error.
storage::Result<void> forget_booking_approvals(storage::Connection& conn,
                                               std::string_view company_id,
                                               std::int64_t transaction_id) {
  if (transaction_id == 0) return {};  // 0 names the requests on master data
  const std::vector<storage::Value> key{std::string(company_id), transaction_id};
  auto requests = conn.execute(
      "DELETE FROM approval_requests WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND pending_change_id IS NULL",
      key);
  if (!requests) return std::unexpected(std::move(requests.error()));
  auto authors = conn.execute(
      "DELETE FROM transaction_authors WHERE company_id = ?1 AND transaction_id = ?2", key);
  if (!authors) return std::unexpected(std::move(authors.error()));
  return {};
}

// The order matters. The open hard requests are read before the updates that close them, since
// afterwards the query would find none, and the new requests are inserted after the cancelling,
// which would otherwise cancel them too.
std::expected<ChangedBookingApproval, std::string> reevaluate_changed_booking_in(
    storage::Connection& conn, std::string_view company_id, const storage::Transaction& changed,
    const std::optional<std::string>& editor, const core::Clock& clock) {
  const std::string company(company_id);
  const std::int64_t id = changed.id;
  auto matched = match_transaction_rules(conn, company_id, changed);
  if (!matched) return std::unexpected(std::move(matched.error()));

  // What held the old content holds the new one, until a decision on it:
  // a rule switched off, deleted, made soft or no longer matching releases
  // nothing.
  struct Held {
    std::string rule_id;
    std::string group_id;
    std::string rule_name;
  };
  std::vector<Held> held;
  auto open = conn.for_each(kOpenHardRequestsSql, {company, id}, [&](const storage::Row& row) {
    Held h{row.str("rule_id"), row.str("required_group_id"), row.str("rule_name")};
    // One entry per rule: a rule with both an unanswered rejection and a pending request counts
    // once, with the group of its oldest such request.
    for (const Held& seen : held) {
      if (seen.rule_id == h.rule_id) return true;
    }
    held.push_back(std::move(h));
    return true;
  });
  if (!open) return std::unexpected(approval_step_error("load requests", open.error()));

  // The editor is only the fallback. A recorded booker ranks before any request's requester, so a
  // change by someone else does not take over the requester's place.
  std::optional<std::string> requester = editor;
  auto first = conn.query_one(kOriginalRequesterSql, {company, id});
  if (!first) return std::unexpected(approval_step_error("load requester", first.error()));
  if (*first) {
    if (auto who = (**first).text(0)) requester = std::move(*who);
  }

  auto cancelled = conn.execute(
      "UPDATE approval_requests SET status = 'cancelled', decided_at = ?3, "
      "decision_reason = 'auto: tx gewijzigd' WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND pending_change_id IS NULL AND status = 'pending'",
      {company, id, clock.now_sqlite()});
  if (!cancelled) return std::unexpected(approval_step_error("cancel pending", cancelled.error()));
  // The rows stay rejected but no longer count as open. A later change is held by the hard request
  // written below, not by these.
  auto answered = conn.execute(
      "UPDATE approval_requests SET superseded = 1 WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND pending_change_id IS NULL AND status = 'rejected' AND superseded = 0",
      {company, id});
  if (!answered) {
    return std::unexpected(approval_step_error("supersede rejected", answered.error()));
  }

  // Merges the new matches with what was held. If r1 and r2 match as soft while r1 and r3 were
  // held, the result is r1 hard, r2 soft and r3 hard: three requests, and the booking stays held.
  std::vector<MatchedTransactionRule> raised = std::move(*matched);
  for (Held& h : held) {
    bool matched_again = false;
    for (auto& rule : raised) {
      if (rule.rule_id != h.rule_id) continue;
      rule.hard = true;
      matched_again = true;
    }
    if (!matched_again) {
      // Group and name come from the old request because the rule itself may be gone; the name is
      // then empty.
      raised.push_back(MatchedTransactionRule{std::move(h.rule_id), std::move(h.rule_name),
                                              std::move(h.group_id), true});
    }
  }
  bool hard = false;
  for (const auto& rule : raised) {
    hard = hard || rule.hard;
    auto inserted =
        conn.execute(kInsertRequestSql, {new_approval_request_id(), company, id, rule.rule_id,
                                         std::string(rule.hard ? "hard" : "soft"),
                                         rule.approver_group_id, requester_value(requester)});
    if (!inserted) return std::unexpected(approval_step_error("insert request", inserted.error()));
  }
  if (editor) {
    if (auto ok = record_booking_author(conn, company_id, id, *editor, BookingAuthorRole::Edited);
        !ok) {
      return std::unexpected(approval_step_error("record author", ok.error()));
    }
  }
  // Unlike the pass for a new booking, this writes the flag both ways, so a booking held by a
  // failed pass is posted again once no request written here is hard.
  auto posted =
      conn.execute("UPDATE transactions SET is_posted = ?1 WHERE company_id = ?2 AND id = ?3",
                   {std::int64_t{hard ? 0 : 1}, company, id});
  if (!posted) return std::unexpected(approval_step_error("update is_posted", posted.error()));
  ChangedBookingApproval outcome;
  // The count is taken before the rules are moved into the outcome.
  outcome.result = storage::CreateResult{static_cast<std::int64_t>(raised.size()), hard};
  outcome.raised = std::move(raised);
  return outcome;
}

// Includes the rules carried over from the old content, whose approvers must decide again.
void notify_changed_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                      const ChangedBookingApproval& approval,
                                      const storage::Transaction& changed) {
  notify_matched_approvers(pool, company_id, approval.raised, changed.id, changed);
}

}  // namespace tallvane::journal
