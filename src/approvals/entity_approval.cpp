#include "approvals/entity_approval.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "approvals/fingerprint.hpp"
#include "approvals/rules.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "journal/approval_pass.hpp"
#include "mailbox/mail_approval.hpp"
#include "storage/long_write.hpp"

namespace tallvane::approvals {

namespace {

struct MatchedEntityRule {
  std::string id;
  bool hard = false;
  std::string approver_group_id;
};

std::string entity_step_error(std::string_view step, const storage::DomainError& error) {
  return std::string(step) + ": " + error.display();
}

// A write of the step that failed. A long write of the company refuses
// every write in it: that refusal goes back as it is (try again after the
// write), never as a failed step, which its callers answer as a fault.
EntityApprovalOutcome entity_step_write_failed(std::string_view step,
                                               const storage::DomainError& error) {
  if (storage::is_long_write_refusal(error)) return EntityApprovalOutcome::refused(error);
  return EntityApprovalOutcome::failed(entity_step_error(step, error));
}

// The enabled entity-change rules for this kind of record and operation, in
// rule order ("any" covers every operation; texts compare exactly).
std::expected<std::vector<MatchedEntityRule>, std::string> match_entity_change_rules(
    storage::Connection& conn, const EntityChangeRequest& change) {
  auto rules = load_approval_rules(conn, change.company_id);
  if (!rules) return std::unexpected(entity_step_error("load rules", rules.error()));
  std::vector<MatchedEntityRule> matched;
  for (const ApprovalRule& rule : *rules) {
    if (!rule.enabled) continue;
    const auto* trigger = std::get_if<RuleTrigger::EntityChange>(&rule.trigger.value);
    if (trigger == nullptr || trigger->entity_type != change.entity_type) continue;
    if (trigger->operation != "any" && trigger->operation != change.operation) continue;
    matched.push_back({rule.id, rule.mode == ApprovalMode::Hard, rule.approver_group_id});
  }
  return matched;
}

storage::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return storage::Null{};
  return *text;
}

}  // namespace

std::string new_pending_change_id() { return "pc_" + core::new_uuid_v4(); }

namespace {

// The record of a matched change on `conn`, inside the transaction the
// caller holds: the pending change with the state of its record and one
// request per rule. Returns the change's id, or the failed step's outcome.
std::expected<std::string, EntityApprovalOutcome> record_matched_change(
    storage::Connection& conn, const EntityChangeRequest& change,
    const std::vector<MatchedEntityRule>& matched, bool hard) {
  // The record's state, read under the write lock, travels with the change:
  // carrying it out later is refused when the record changed meanwhile.
  const std::optional<std::string> record_id =
      change_record_id(change.entity_type, change.entity_id, change.payload);
  if (!record_id) {
    return std::unexpected(EntityApprovalOutcome::failed("read record: the change names no record"));
  }
  auto fingerprint = record_fingerprint(conn, change.company_id, change.entity_type, *record_id);
  if (!fingerprint) {
    return std::unexpected(
        EntityApprovalOutcome::failed(entity_step_error("read record", fingerprint.error())));
  }
  // Only soft rules: the change is not carried out until its write
  // confirms it, so it starts as "cancelled", its requests too.
  const std::string status = hard ? "pending" : "cancelled";
  std::string id = new_pending_change_id();
  auto inserted = conn.execute(
      "INSERT INTO pending_changes (id, company_id, entity_type, operation, "
      "entity_id, "
      "payload_json, requested_by, status, base_fingerprint) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, change.company_id, change.entity_type, change.operation, optional_text(change.entity_id),
       change.payload, optional_text(change.requester), status, *fingerprint});
  if (!inserted) {
    return std::unexpected(entity_step_write_failed("insert pending_change", inserted.error()));
  }
  for (const auto& rule : matched) {
    auto request = conn.execute(
        "INSERT INTO approval_requests (id, company_id, transaction_id, "
        "rule_id, mode, "
        "required_group_id, pending_change_id, status) VALUES (?1, ?2, 0, "
        "?3, ?4, ?5, ?6, ?7)",
        {journal::new_approval_request_id(), change.company_id, rule.id,
         std::string(rule.hard ? "hard" : "soft"), rule.approver_group_id, id, status});
    if (!request) return std::unexpected(entity_step_write_failed("insert request", request.error()));
  }
  return id;
}

}  // namespace

EntityApprovalOutcome run_entity_approval_step(storage::Pool& pool,
                                               const EntityChangeRequest& change) {
  std::string id;
  bool hard = false;
  {
    auto conn = pool.acquire();
    if (!conn) return EntityApprovalOutcome::failed(entity_step_error("begin tx", conn.error()));
    auto matched = match_entity_change_rules(**conn, change);
    if (!matched) return EntityApprovalOutcome::failed(std::move(matched.error()));
    if (matched->empty()) return EntityApprovalOutcome::go_ahead();
    for (const auto& rule : *matched) hard = hard || rule.hard;

    auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
    if (!tx) return EntityApprovalOutcome::failed(entity_step_error("begin tx", tx.error()));
    auto recorded = record_matched_change(tx->conn(), change, *matched, hard);
    if (!recorded) return std::move(recorded.error());
    id = std::move(*recorded);
    if (auto ok = tx->commit(); !ok) return entity_step_write_failed("commit", ok.error());
  }
  if (!hard) return EntityApprovalOutcome::go_ahead_recorded(std::move(id));
  announce_entity_change(pool, change.company_id, id);
  return EntityApprovalOutcome::held(std::move(id));
}

EntityApprovalOutcome run_entity_approval_step_in(storage::Connection& conn,
                                                  const EntityChangeRequest& change) {
  auto matched = match_entity_change_rules(conn, change);
  if (!matched) return EntityApprovalOutcome::failed(std::move(matched.error()));
  if (matched->empty()) return EntityApprovalOutcome::go_ahead();
  bool hard = false;
  for (const auto& rule : *matched) hard = hard || rule.hard;
  auto recorded = record_matched_change(conn, change, *matched, hard);
  if (!recorded) return std::move(recorded.error());
  if (!hard) return EntityApprovalOutcome::go_ahead_recorded(std::move(*recorded));
  return EntityApprovalOutcome::held(std::move(*recorded));
}

}  // namespace tallvane::approvals
