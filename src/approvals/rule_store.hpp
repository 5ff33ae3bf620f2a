// The rules of a company as the rule screens read and write them: the list
// with its stored texts as they are, and the checked creation, update and
// deletion. A rule's requests stay when it is deleted: they remain visible
// and can still be decided.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/rules.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

// One stored rule as listed: the trigger text as stored ("{}" when NULL), a
// NULL group as "".
struct ListedApprovalRule {
  std::string id;
  std::string name;
  std::string trigger_json;
  std::string approver_group_id;
  std::string mode;
  bool enabled = false;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

// Every rule of the company, by sort_order then name (byte order).
storage::Result<std::vector<ListedApprovalRule>> list_approval_rules(storage::Connection& conn,
                                                                     std::string_view company_id);

// The rule check (validate_approval_rule), then what it cannot see alone: the
// deciding group must be one of the company's groups, and a journal trigger
// must name one of its journals (byte for byte, as the matching compares).
// Refusals are validation errors with "error.approval.*" keys.
storage::Result<void> check_approval_rule(storage::Connection& conn, const ApprovalRule& rule);

// Trims the name and the group id, gives the rule a new id ("aprule_" and a
// UUID), checks it and stores it in `rule.company_id`; returns the id.
storage::Result<std::string> create_approval_rule(storage::Connection& conn, ApprovalRule rule);

// The fields an update gives; absent ones keep their stored value.
struct ApprovalRuleUpdate {
  std::optional<std::string> name;
  std::optional<RuleTrigger> trigger;
  std::optional<std::string> approver_group_id;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  std::optional<std::int64_t> sort_order;
};

// The stored rule `id` with the given fields laid over it (name and group
// trimmed), checked whole as a new rule is, and written in one transaction
// with the read. Not found ("ApprovalRule") when the company has no such rule.
storage::Result<void> update_approval_rule(storage::Connection& conn, std::string_view company_id,
                                           std::string_view id, ApprovalRuleUpdate update);

// Not found ("ApprovalRule") when the company has no such rule.
storage::Result<void> delete_approval_rule(storage::Connection& conn, std::string_view company_id,
                                           std::string_view id);

}  // namespace tallvane::approvals
