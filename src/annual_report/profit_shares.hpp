// A partner's share of one fiscal year's result and that year's fixed
// interest allowance, per company, stakeholder and year: the overrides of the
// stakeholder's standing share and rate. Percentages and amounts are checked
// as decimals and kept as the text given; no range applies. A row names a
// stakeholder of its own company, so another company's stakeholder delete
// never cascades into it.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

struct ProfitShareRow {
  std::int64_t id = 0;
  std::string company_id;
  std::string stakeholder_id;
  std::int32_t fiscal_year = 0;
  std::string share_pct;              // decimal text as sent
  std::string fixed_interest_amount;  // decimal text as sent
  std::optional<std::string> notes;
};

// An upsert: an absent amount is "0", absent notes NULL (both replace what a
// row of the same key held).
struct ProfitShareInput {
  std::string stakeholder_id;
  std::int32_t fiscal_year = 0;
  std::string share_pct;
  std::optional<std::string> fixed_interest_amount = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// The company's rows: of `fiscal_year` by stakeholder id, else the newest
// year first, then by stakeholder id (bytewise).
storage::Result<std::vector<ProfitShareRow>> list_profit_shares(
    storage::Connection& conn, std::string_view company_id,
    std::optional<std::int32_t> fiscal_year = std::nullopt);

// Inserts the row of (company, stakeholder, year) or replaces its share,
// amount and notes; returns the row's id (kept over updates). Checks, in this
// order: the stakeholder id not blank after trimming ("stakeholder_id is
// verplicht"), the share and the amount ("share_pct '{}' is geen geldig
// getal", the same for fixed_interest_amount), then the stakeholder among the
// company's own (NotFound "Stakeholder"). The look-up and the write share
// one transaction.
storage::Result<std::int64_t> upsert_profit_share(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const ProfitShareInput& share);

// NotFound "ProfitShare" when the company has no row with the id.
storage::Result<void> delete_profit_share(storage::Connection& conn, std::string_view company_id,
                                          std::int64_t id);

}  // namespace tallvane::annual_report
