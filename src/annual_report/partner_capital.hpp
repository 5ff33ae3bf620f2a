// The partners' capital over a fiscal year: per stakeholder of the company
// the opening balance of its capital and current accounts, the withdrawals
// and deposits of the year, the interest allowance, its share of the year's
// result and the closing balance. One computation for the annual report and
// the capital screen, so both show the same figures; the caller passes the
// year's result.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

// The posted lines of a year on a set of accounts: the opening lines (period
// 0, or a journal of type "Opening") as credit minus debit, and the debits
// and credits of the other lines.
struct CapitalMovements {
  core::Decimal opening;
  core::Decimal withdrawals;  // debits
  core::Decimal deposits;     // credits
};

// Over `account_ids` together (an account named twice counts once); no read
// and three zeros for an empty list. A line amount that does not read is the
// Storage error "invalid amount '<text>'", as in the report's figures.
storage::Result<CapitalMovements> sum_capital_account_movements(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year,
    const std::vector<std::string>& account_ids);

// The accounts a partner's capital is summed over: the capital account, then
// the current account when it is another, each when set (an empty text
// counts as set).
std::vector<std::string> partner_account_ids(const std::optional<std::string>& capital_account_id,
                                             const std::optional<std::string>& current_account_id);

struct PartnerCapital {
  std::string id;
  std::string name;
  std::string role;
  core::Decimal share_pct;  // the year's profit-share row's, else the stakeholder's own
  std::optional<std::string> capital_account_id;
  std::optional<std::string> current_account_id;
  std::optional<std::string> interest_rate_pct;  // as stored
  std::vector<std::string> account_ids;          // partner_account_ids, the accounts summed
  bool has_accounts = false;  // capital or current account set (else the movements are 0)
  CapitalMovements movements;
  core::Decimal interest;         // rounded to cents
  core::Decimal share_of_result;  // rounded to cents
  core::Decimal closing_balance;
};

// Every stakeholder of the company by sort order then name, whatever its
// role. Interest: the year's profit-share row's fixed amount when there is a
// row, else opening balance x interest rate / 100. Share of result: result x
// share / 100. Both are rounded to cents (half to even) before the closing
// is formed from them. When the shares used add up to exactly 100 the
// shares of result add up to the result in cents: the rounding remainder
// goes to the largest share (the first of equal ones).
storage::Result<std::vector<PartnerCapital>> compute_partner_capital(storage::Connection& conn,
                                                                     std::string_view company_id,
                                                                     std::int32_t fiscal_year,
                                                                     const core::Decimal& result);

// The annual report's array: per partner {"id", "name", "role",
// "share_pct", "capital_account_id", "current_account_id",
// "interest_rate_pct", "capital_mutation": {"opening_balance",
// "withdrawals", "deposits", "interest", "share_of_result",
// "closing_balance"}}.
core::json::Json partner_capital_json(const std::vector<PartnerCapital>& partners);

}  // namespace tallvane::annual_report
