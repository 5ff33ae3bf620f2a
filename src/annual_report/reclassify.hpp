// Reclassification suggestions: ledger accounts whose description holds a
// keyword of SECTION_KEYWORDS (auto_assign.hpp) and that do not stand in the
// company's section of that keyword row's label, each with its net amount of
// the year, largest amount first. Only reads; the user applies a suggestion
// by placing the account (section_accounts.hpp).
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

struct ReclassifySuggestion {
  std::string account_id;
  std::string description;
  std::string account_type;
  core::Decimal net_balance;  // debit minus credit of the year's posted lines
  std::optional<std::int64_t> current_section_id;
  std::optional<std::string> current_section_label;
  std::int64_t suggested_section_id = 0;
  std::string suggested_section_label;  // as stored
  std::string suggested_section_parent;
  std::string matched_keyword;
};

// Net amounts are those the financial statements show for the year: posted
// lines only, at their base amounts, read by the report loader in one pass
// (a stored amount that does not read is a Storage error, as there). Sorted
// by absolute net amount, largest first; equal amounts keep account order.
storage::Result<std::vector<ReclassifySuggestion>> suggest_reclassifications(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year);

}  // namespace tallvane::annual_report
