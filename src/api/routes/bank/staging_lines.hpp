// The JSON form of the staging lines that wait to be booked.
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::bank {

// One object per row of the staging list query (id, statement_date, amount,
// debit_credit, description, counterparty_name, counterparty_iban,
// bank_account_iban, suggested_account_id, suggested_relation_id,
// suggested_invoice_ref, imported_at), in row order; the keys are `id`,
// `date`, `amount`, `credit_debit`, `description`, the six optional texts (null
// when NULL) and `imported_at`.
core::json::Json staging_line_to_json(const std::vector<storage::Row>& rows);

}  // namespace tallvane::api::routes::bank
