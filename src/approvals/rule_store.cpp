/*
 * Lists, checks, creates, updates and deletes the approval_rules rows of one company over the
 * caller's connection. Creation and update both build a complete ApprovalRule, run it through
 * check_approval_rule and turn it into column values with stored_rule_columns, whose order both
 * SQL statements rely on. Update first reads the stored row inside its own transaction and fills
 * the gaps of the request from it. Listing goes round the trigger parser and the mode conversion,
 * so it shows the stored texts even where the rest of the code would read them differently.
 */
#include "approvals/rule_store.hpp"

#include <utility>
#include <variant>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace tallvane::approvals {

namespace {

constexpr std::string_view kApprovalRuleEntity = "ApprovalRule";

// Applied before the check and the write, so the group id that is looked up is the same text that
// is stored.
std::string trimmed_rule_text(std::string_view text) { return std::string(core::trim(text)); }

// The journal a trigger names, when it names one.
std::optional<std::string> rule_trigger_journal(const RuleTrigger& trigger) {
  if (const auto* j = std::get_if<RuleTrigger::Journal>(&trigger.value)) return j->journal_id;
  if (const auto* ja = std::get_if<RuleTrigger::JournalAndAmount>(&trigger.value)) {
    return ja->journal_id;
  }
  // Amount and entity-change triggers name no journal, so check_approval_rule skips the journal
  // lookup for them.
  return std::nullopt;
}

// The order is shared with two statements: the insert binds these six values as ?3 to ?8, the
// update as ?1 to ?6. A column added or moved here needs both statements renumbered.
std::vector<storage::Value> stored_rule_columns(const ApprovalRule& rule) {
  return {rule.name,
          rule_trigger_to_json(rule.trigger),
          rule.approver_group_id,
          std::string(approval_mode_text(rule.mode)),
          std::int64_t{rule.enabled ? 1 : 0},
          rule.sort_order};
}

}  // namespace

storage::Result<std::vector<ListedApprovalRule>> list_approval_rules(storage::Connection& conn,
                                                                     std::string_view company_id) {
  auto rows = conn.query(
      "SELECT id, name, trigger_json, approver_group_id, mode, enabled, sort_order, created_at, "
      "updated_at FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, name ASC",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ListedApprovalRule> rules;
  rules.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    ListedApprovalRule rule;
    rule.id = row.str("id");
    rule.name = row.str("name");
    rule.trigger_json = row.text("trigger_json").value_or("{}");
    rule.approver_group_id = row.text("approver_group_id").value_or("");
    // Kept as stored: a text such as "Hard" is listed unchanged, although approval_mode_from_text
    // reads it as soft.
    rule.mode = row.str("mode");
    // A NULL flag lists the rule as disabled, and a NULL position counts as 0.
    rule.enabled = row.integer("enabled").value_or(0) != 0;
    rule.sort_order = row.integer("sort_order").value_or(0);
    rule.created_at = row.str("created_at");
    rule.updated_at = row.str("updated_at");
    rules.push_back(std::move(rule));
  }
  return rules;
}

storage::Result<void> check_approval_rule(storage::Connection& conn, const ApprovalRule& rule) {
  // The check without database access runs first, so a rule with a blank name or group is refused
  // before a query is made.
  if (auto key = validate_approval_rule(rule)) {
    return std::unexpected(storage::DomainError::validation(std::string(*key)));
  }
  auto group = conn.query_one("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2",
                              {rule.company_id, rule.approver_group_id});
  // Two layers: the outer one fails when the query itself failed, the inner one is empty when no
  // row matched. Only the second is a validation error.
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group)
    return std::unexpected(storage::DomainError::validation("error.approval.group_unknown"));
  if (auto journal = rule_trigger_journal(rule.trigger)) {
    auto found = conn.query_one("SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2",
                                {rule.company_id, *journal});
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      return std::unexpected(storage::DomainError::validation("error.approval.journal_unknown"));
    }
  }
  return {};
}

storage::Result<std::string> create_approval_rule(storage::Connection& conn, ApprovalRule rule) {
  // Replaces whatever id the caller put in the rule.
  rule.id = "aprule_" + core::new_uuid_v4();
  rule.name = trimmed_rule_text(rule.name);
  rule.approver_group_id = trimmed_rule_text(rule.approver_group_id);
  if (auto ok = check_approval_rule(conn, rule); !ok) return std::unexpected(std::move(ok.error()));
  // The id and the company take ?1 and ?2, which is why the shared columns start at ?3 in this
  // insert.
  std::vector<storage::Value> params{rule.id, rule.company_id};
  for (storage::Value& v : stored_rule_columns(rule)) params.push_back(std::move(v));
  auto inserted = conn.execute(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode, "
      "enabled, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      params);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // A member of a parameter is not moved implicitly on return, hence the explicit move.
  return std::move(rule.id);
}

storage::Result<void> update_approval_rule(storage::Connection& conn, std::string_view company_id,
                                           std::string_view id, ApprovalRuleUpdate update) {
  // Immediate mode takes the write lock before the read, so no other connection can change the row
  // between reading it and writing the merged rule. Every early return below leaves without a
  // commit.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::string company(company_id);
  auto row = conn.query_one(
      "SELECT name, trigger_json, approver_group_id, mode, enabled, sort_order "
      "FROM approval_rules WHERE company_id = ?1 AND id = ?2",
      {company, std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        storage::DomainError::not_found(std::string(kApprovalRuleEntity), std::string(id)));
  }
  // Refers into `row`, which must outlive it. The columns are read by position, so the numbers
  // below follow the SELECT list: name 0, trigger 1, group 2, mode 3, enabled 4, sort_order 5.
  const storage::Row& stored = **row;
  ApprovalRule rule;
  rule.id = std::string(id);
  rule.company_id = company;
  rule.name = update.name ? trimmed_rule_text(*update.name) : stored.str(0);
  rule.approver_group_id =
      update.approver_group_id ? trimmed_rule_text(*update.approver_group_id) : stored.str(2);
  // A stored text that does not decode, "{}" for instance, comes back as a Journal trigger with an
  // empty journal_id. Renaming such a rule without giving a trigger is therefore refused with
  // "error.approval.journal_required".
  rule.trigger = update.trigger ? std::move(*update.trigger)
                                : stored_rule_trigger(stored.text(1).value_or("{}"));
  // Writes back a normalised mode: any text but "hard", given or stored, ends up as "soft".
  rule.mode = approval_mode_from_text(update.mode ? *update.mode : stored.str(3));
  rule.enabled = update.enabled ? *update.enabled : stored.int64(4) != 0;
  rule.sort_order = update.sort_order ? *update.sort_order : stored.int64(5);
  // Checks the stored fields too, so an update of the name alone is refused when the rule's group
  // no longer exists.
  if (auto ok = check_approval_rule(conn, rule); !ok) return ok;
  std::vector<storage::Value> params = stored_rule_columns(rule);
  params.emplace_back(company);
  params.emplace_back(rule.id);
  auto updated = conn.execute(
      "UPDATE approval_rules SET name = ?1, trigger_json = ?2, approver_group_id = ?3, "
      "mode = ?4, enabled = ?5, sort_order = ?6, updated_at = datetime('now') "
      "WHERE company_id = ?7 AND id = ?8",
      params);
  // The row count needs no look: the row was found under the same write lock.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return tx->commit();
}

storage::Result<void> delete_approval_rule(storage::Connection& conn, std::string_view company_id,
                                           std::string_view id) {
  auto deleted = conn.execute("DELETE FROM approval_rules WHERE company_id = ?1 AND id = ?2",
                              {std::string(company_id), std::string(id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // No row deleted means the id is unknown or belongs to another company; both give the same
  // not-found error.
  if (*deleted == 0) {
    return std::unexpected(
        storage::DomainError::not_found(std::string(kApprovalRuleEntity), std::string(id)));
  }
  return {};
}

}  // namespace tallvane::approvals
