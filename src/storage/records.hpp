// The domain records in one include. Each has one JSON writer (`to_json`,
// members in field order, decimals as canonical text keeping their scale), one
// JSON reader (`read_json`, found by core::json::FromJson) and, where stored,
// one row reader (`<record>_from_row`) whose failures are Storage errors.
// Thread-safety: plain values and stateless functions.
#pragma once

#include "storage/records/enums.hpp"
#include "storage/records/fiscal_period.hpp"
#include "storage/records/journal.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"
#include "storage/records/vat_code.hpp"
