#include <string>
#include <utility>
#include <vector>

#include "approvals/engine.hpp"
#include "approvals/rules.hpp"
#include "journal/approval_seam.hpp"

namespace tallvane::approvals {

namespace {

// Runs inside every booking's write transaction: only the enabled rules are
// read (the partial index covers them), on the statement cache, and stored
// trigger texts are decoded once (stored_rule_trigger keeps them).
std::expected<std::vector<journal::MatchedTransactionRule>, std::string> match_booking_rules(
    storage::Connection& conn, std::string_view company_id,
    const storage::Transaction& transaction) {
  std::vector<journal::MatchedTransactionRule> matched;
  auto ok = conn.scan(
      "SELECT id, name, trigger_json, approver_group_id, mode FROM approval_rules "
      "WHERE company_id = ?1 AND enabled = 1 ORDER BY sort_order ASC, name ASC",
      {std::string(company_id)}, [&](const storage::Cursor& c) {
        const RuleTrigger trigger =
            stored_rule_trigger(c.is_null(2) ? std::string_view("{}") : c.text(2));
        if (!trigger_matches_transaction(trigger, transaction)) return true;
        journal::MatchedTransactionRule rule;
        rule.rule_id = std::string(c.text(0));
        rule.rule_name = std::string(c.text(1));
        rule.approver_group_id = std::string(c.text(3));
        rule.hard = approval_mode_from_text(c.text(4)) == ApprovalMode::Hard;
        matched.push_back(std::move(rule));
        return true;
      });
  if (!ok) return std::unexpected("load rules: " + ok.error().display());
  return matched;
}

}  // namespace

void install_booking_matcher() { journal::set_transaction_rule_matcher(match_booking_rules); }

}  // namespace tallvane::approvals
