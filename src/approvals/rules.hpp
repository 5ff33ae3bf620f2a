// Approval rules of a company: the trigger that says which bookings or
// master-data changes a rule concerns, its mode (soft: recorded for
// follow-up; hard: held until decided), the loader the approval steps use,
// and the rule check of the rule screens (rule_store.hpp writes them).
// Triggers are stored as compact JSON in approval_rules.trigger_json.
// Thread-safety: stateless functions; the loader uses the caller's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::approvals {

enum class ApprovalMode { Soft, Hard };

// Hard only for exactly "hard"; every other text (case, blanks, empty) is soft.
ApprovalMode approval_mode_from_text(std::string_view text);
// "hard" or "soft".
std::string_view approval_mode_text(ApprovalMode mode);

struct RuleTrigger {
  // Bookings in one journal (its code, byte for byte).
  struct Journal {
    std::string journal_id;
    friend bool operator==(const Journal&, const Journal&) = default;
  };
  // Bookings with a line on `side` ("debit"/"credit") of at least `amount`.
  struct AmountOver {
    core::Decimal amount;
    std::string side;
    friend bool operator==(const AmountOver&, const AmountOver&) = default;
  };
  // Both conditions.
  struct JournalAndAmount {
    std::string journal_id;
    core::Decimal amount;
    std::string side;
    friend bool operator==(const JournalAndAmount&, const JournalAndAmount&) = default;
  };
  // Changes of master data ("ledger_account", "relation", "journal",
  // "company"); operation "create", "update", "delete" or "any".
  struct EntityChange {
    std::string entity_type;
    std::string operation;
    friend bool operator==(const EntityChange&, const EntityChange&) = default;
  };

  std::variant<Journal, AmountOver, JournalAndAmount, EntityChange> value;

  friend bool operator==(const RuleTrigger&, const RuleTrigger&) = default;
};

// Reads a trigger from its JSON text: an object with "type" and the
// variant's members in any order, or an array [tag, members...]. The error
// is the reader's text ("missing field `type`", "unknown variant `x`,
// expected one of ...", ...).
std::expected<RuleTrigger, std::string> parse_rule_trigger(std::string_view text);
// The same on a value inside a request body.
core::json::Result<RuleTrigger> read_rule_trigger(core::json::Value value);

// Compact JSON, "type" first, members in fixed order, amount as a string in
// plain notation with its own decimals.
std::string rule_trigger_to_json(const RuleTrigger& trigger);
// Appends the same text to `out`.
void serialize_rule_trigger(const RuleTrigger& trigger, std::string& out);

struct ApprovalRule {
  std::string id;
  std::string company_id;
  std::string name;
  RuleTrigger trigger;
  std::string approver_group_id;  // empty when the rule names none
  ApprovalMode mode = ApprovalMode::Soft;
  bool enabled = true;
  std::int64_t sort_order = 0;
};

// A stored trigger text as the loaders read it: a text that does not decode
// (the column default "{}" included) becomes a Journal trigger with an empty
// journal_id, which matches no real booking.
RuleTrigger stored_rule_trigger(std::string_view trigger_json);

// Every rule of the company, disabled ones included, by sort_order then name
// (byte order).
storage::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Connection& conn,
                                                               std::string_view company_id);

// The first failing check of a rule, as an "error.approval.*" key; none when
// the rule is acceptable. A name, group or journal code of white space only
// counts as empty.
std::optional<std::string_view> validate_approval_rule(const ApprovalRule& rule);

// Whether `trigger` matches a booking: journal byte for byte; amount against
// the largest single line on the side in the books' currency (its base
// amount when it has one; exact decimal compare, equal matches);
// entity-change triggers never match a booking.
bool trigger_matches_transaction(const RuleTrigger& trigger,
                                 const storage::Transaction& transaction);

}  // namespace tallvane::approvals
