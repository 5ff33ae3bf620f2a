// The capital screen: for one fiscal year the year's result and, per partner,
// the movement of its capital — opening, withdrawals, deposits, interest,
// share of the result and closing — from compute_partner_capital, the same
// figures the annual report shows. Read-only.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "annual_report/partner_capital.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

// Credit minus debit of the year's posted lines on profit-and-loss accounts,
// opening lines (period 0, or a journal of type "Opening") left out, so a
// profit is positive: the one result that the capital screen and the annual
// report divide among the partners. An amount that does not read is the
// Storage error "invalid amount '<text>'", as in the report's figures.
storage::Result<core::Decimal> capital_year_net_result(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::int32_t fiscal_year);

struct CapitalMutations {
  std::int32_t fiscal_year = 0;
  core::Decimal net_result;
  std::vector<PartnerCapital> partners;
};

storage::Result<CapitalMutations> capital_mutations(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::int32_t fiscal_year);

// {"fiscal_year", "net_result" (unrounded), "partners": [{"stakeholder_id",
// "name", "role", "share_pct", "account_ids", "opening_balance",
// "withdrawals", "contributions", "interest_allowance",
// "profit_share_amount", "closing_balance"}]}, the six amounts in cents; a
// partner without a capital or current account has "error" in place of
// "account_ids" and the amounts.
core::json::Json capital_mutations_json(const CapitalMutations& mutations);

}  // namespace tallvane::annual_report
