// Annual-report texts: the paragraphs of prose in a company's annual report
// (business activity, valuation principles, ...), one per company and key in
// `annual_report_texts`, and the built-in default texts per legal form (their
// wording is legal_forms.hpp's).
// Stored texts and defaults stay apart: neither fills gaps from the other.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// One text as (key, value).
using AnnualReportText = std::pair<std::string, std::string>;

// The company's stored texts in byte order of the key.
storage::Result<std::vector<AnnualReportText>> list_annual_report_texts(storage::Connection& conn,
                                                                        std::string_view company);

// Inserts or replaces the text under `key` (stored as sent, blanks included).
// A key that is empty once Unicode white space is trimmed is refused
// (Validation "key is required"); nothing is written then.
storage::Result<void> upsert_annual_report_text(storage::Connection& conn, std::string_view company,
                                                std::string_view key, std::string_view value);

// The seven default texts of a legal form in their fixed order (legal_form,
// business_activity, valuation_principles, result_principles,
// off_balance_obligations, profit_destination, continuity_statement). An
// unknown code is refused: Validation "Invalid legal_form '<code as sent>'".
storage::Result<std::vector<AnnualReportText>> annual_report_text_defaults(
    std::string_view legal_form);

}  // namespace tallvane::annual_report
