// bank_rules — the company's stored bank match rules as the statement matcher
// receives them: one row of the matcher query read into a BankMatchRule, and
// the query itself (the enabled rules of one company, lowest priority number
// first). The statement upload calls load_enabled_match_rules once per upload.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <string_view>
#include <vector>

#include "import_export/bank/matcher.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::bank_rules {

// One row of the matcher query, each column read by name with its fallback:
// `priority` 100; the patterns and `target_relation_id` absent for NULL;
// `amount_min`/`amount_max` absent for NULL or text that is no decimal;
// `direction` "any"; `confidence_override` parsed as a 32-bit float in
// decimal notation (surrounding spaces do not parse), 0.95 when it does not
// parse or cannot be read; `match_mode` "like".
// REQUIRES: `id`, `name` and `target_account_id` hold text (they are NOT NULL
// TEXT columns; load_enabled_match_rules checks it and reports an internal
// fault otherwise); here an unreadable one reads as the empty text.
import_export::bank::BankMatchRule bank_match_rule_from_row(const storage::Row& row);

// The enabled rules of `company_id` in the order the matcher tries them
// (priority ascending), each read by bank_match_rule_from_row. A failing
// query is the Storage variant; a row whose id, name or target account is not
// text is the Internal variant.
storage::Result<std::vector<import_export::bank::BankMatchRule>> load_enabled_match_rules(
    storage::Connection& conn, std::string_view company_id);

}  // namespace tallvane::api::routes::bank_rules
