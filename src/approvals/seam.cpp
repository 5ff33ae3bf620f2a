/*
 * Lets an approval step be plugged in that decides whether a master-data change may go ahead, and
 * handles what follows once a recorded change is written. The installed steps are process-wide and
 * guarded by one mutex; the request functions copy a step under the lock and call it after
 * releasing it. With no step installed, changes simply go ahead. confirm_entity_change turns a
 * recorded change and its requests live on the caller's connection. announce_entity_change reads
 * them over a connection of its own, so the confirmation must be committed before it is called.
 */
#include "approvals/seam.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "mailbox/mail_approval.hpp"

namespace tallvane::approvals {

namespace {

// One mutex for both steps, so they are read and replaced as a pair.
std::mutex& step_mutex() {
  static std::mutex m;
  return m;
}

EntityApprovalStep& installed_step() {
  static EntityApprovalStep step;
  return step;
}

EntityApprovalStepIn& installed_step_in() {
  static EntityApprovalStepIn step;
  return step;
}

}  // namespace

// The step runs outside the lock, so it may be slow or install another step without blocking on
// this mutex. In return, a replaced step can still be running after set_entity_approval_step has
// returned.
EntityApprovalOutcome request_entity_change_approval(storage::Pool& pool,
                                                     const EntityChangeRequest& request) {
  EntityApprovalStep step;
  {
    std::lock_guard lock(step_mutex());
    step = installed_step();
  }
  if (!step) return EntityApprovalOutcome::go_ahead();
  return step(pool, request);
}

EntityApprovalOutcome request_entity_change_approval_in(storage::Connection& conn,
                                                        const EntityChangeRequest& request) {
  bool installed = false;
  EntityApprovalStepIn step;
  {
    std::lock_guard lock(step_mutex());
    // Three outcomes: no main step means go ahead, a main step without its in-transaction partner
    // means failure, and both together mean the partner decides.
    installed = static_cast<bool>(installed_step());
    step = installed_step_in();
  }
  if (!installed) return EntityApprovalOutcome::go_ahead();
  // Going ahead here would let a change slip past an approval step that is installed.
  if (!step) {
    return EntityApprovalOutcome::failed("the approval step cannot run inside this transaction");
  }
  return step(conn, request);
}

// Returns the previous pool step so that a caller can put it back. The in-transaction step is not
// returned and has to be passed again with it.
EntityApprovalStep set_entity_approval_step(EntityApprovalStep step, EntityApprovalStepIn in) {
  std::lock_guard lock(step_mutex());
  // Must come before the exchange, which moves `step` away. Clearing the main step clears its
  // partner too.
  installed_step_in() = step ? std::move(in) : EntityApprovalStepIn();
  return std::exchange(installed_step(), std::move(step));
}

// A change waiting for its write stands as 'cancelled', and so do its requests; this makes them
// 'applied' and 'pending'. It opens no transaction, so the two updates hold together only inside
// one of the caller's.
storage::Result<void> confirm_entity_change(storage::Connection& conn, std::string_view company_id,
                                            std::string_view pending_change_id) {
  const std::string company(company_id);
  const std::string id(pending_change_id);
  auto applied = conn.execute(
      "UPDATE pending_changes SET status = 'applied' "
      "WHERE company_id = ?1 AND id = ?2 AND status = 'cancelled'",
      {company, id});
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The status is part of the condition, so a second confirmation of the same change updates 0
  // rows and fails here.
  if (*applied != 1) {
    return std::unexpected(
        storage::DomainError::storage("recorded change " + id + " is not waiting for its write"));
  }
  auto requests = conn.execute(
      "UPDATE approval_requests SET status = 'pending' "
      "WHERE company_id = ?1 AND pending_change_id = ?2 AND status = 'cancelled'",
      {company, id});
  // The number of requests is not checked; a change without any is still confirmed.
  if (!requests) return std::unexpected(std::move(requests.error()));
  return {};
}

// Returns nothing: a failure to read the approvers is only logged, as the change itself is already
// recorded.
void announce_entity_change(storage::Pool& pool, std::string_view company_id,
                            std::string_view pending_change_id) {
  struct Notice {
    std::string group_id;
    std::string rule_name;
    std::string mode;
  };
  std::vector<Notice> notices;
  mailbox::ApprovalEntityTarget target;
  {
    // Held only within this block. The mailing below is handed the pool itself, so keeping this
    // connection would tie up a second one.
    auto conn = pool.acquire();
    if (!conn) {
      core::log::get("tallvane::approvals")
          .warn("approvers of change {} not told: {}", pending_change_id, conn.error().display());
      return;
    }
    // A rule deleted meanwhile is named by its id.
    auto rows = (*conn)->query(R"(
        SELECT COALESCE(r.required_group_id, ''), COALESCE(ru.name, r.rule_id), r.mode,
               pc.entity_type, pc.operation, pc.entity_id
          FROM approval_requests r
          JOIN pending_changes pc ON pc.company_id = r.company_id AND pc.id = r.pending_change_id
          LEFT JOIN approval_rules ru ON ru.company_id = r.company_id AND ru.id = r.rule_id
         WHERE r.company_id = ?1 AND r.pending_change_id = ?2 AND r.status = 'pending'
         ORDER BY COALESCE(ru.sort_order, 0), COALESCE(ru.name, r.rule_id))",
                               {std::string(company_id), std::string(pending_change_id)});
    if (!rows) {
      core::log::get("tallvane::approvals")
          .warn("approvers of change {} not told: {}", pending_change_id, rows.error().display());
      return;
    }
    for (const storage::Row& r : *rows) {
      notices.push_back({r.str(0), r.str(1), r.str(2)});
      // Each row belongs to the same change, so every pass assigns the same target; the entity id
      // may be NULL and stays optional.
      target = {r.str(3), r.str(4), r.text(5)};
    }
  }
  // Mailed with no connection held: an SMTP exchange may take its time.
  for (const Notice& n : notices) {
    // One call for each pending request, so a group named by two rules is notified for both.
    // Without pending requests nothing is sent.
    mailbox::notify_approvers_by_email(pool, company_id, n.group_id, n.rule_name, n.mode, target);
  }
}

}  // namespace tallvane::approvals
