/*
 * Works out each partner's capital for one fiscal year: opening, deposits and withdrawals from the
 * posted lines on the partner's accounts, then interest and a share of the result on top. Partners
 * are handled in a first pass that also keeps running sums of the percentages and rounded shares.
 * Only after it can the rounding difference be assigned, and only after that can closing balances
 * be formed. Amounts are exact decimals, and a value outside their range fails the whole
 * computation.
 */
#include "annual_report/partner_capital.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"

namespace tallvane::annual_report {

namespace {

storage::DomainError partner_capital_range_error() {
  return storage::DomainError::internal("partner capital amount outside the decimal range");
}

// Stored percentages and amounts: a text that does not read counts as 0.
core::Decimal partner_decimal_or_zero(const std::optional<std::string>& text) {
  // This leniency is for percentages and fixed interest; the booked line amounts below do not use
  // it and fail instead.
  if (!text) return {};
  auto d = core::Decimal::parse(core::trim(*text));
  return d ? *d : core::Decimal{};
}

// On overflow it returns false and leaves sum as it was, so the caller decides which error to
// report.
bool partner_add(core::Decimal& sum, const core::Decimal& amount) {
  auto next = core::exact_add(sum, amount);
  if (!next) return false;
  sum = *next;
  return true;
}

// value x pct / 100, rounded to cents half to even.
std::optional<core::Decimal> partner_percent_of(const core::Decimal& value,
                                                const core::Decimal& pct) {
  // Parsed once and kept. Multiplying by 0.01 replaces a division by 100: 33.33 percent of 1234.56
  // gives 41147.8848, then 411.478848, rounded to 411.48.
  static const core::Decimal kHundredth = *core::Decimal::parse("0.01");
  auto product = value.checked_mul(pct);
  if (!product) return std::nullopt;
  auto scaled = product->checked_mul(kHundredth);
  if (!scaled) return std::nullopt;
  return scaled->round_dp(2);
}

// A partner's agreement for one year. When a row exists it replaces both the standing percentage
// and the interest calculated from the rate.
struct YearProfitShare {
  core::Decimal share_pct;
  core::Decimal fixed_interest;
};

}  // namespace

// Credits on the accounts count as deposits and debits as withdrawals, both as sums of the stored
// amounts; opening lines are kept apart and netted to credit minus debit. An empty account list
// returns zeros without a query.
storage::Result<CapitalMovements> sum_capital_account_movements(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year,
    const std::vector<std::string>& account_ids) {
  CapitalMovements out;
  if (account_ids.empty()) return out;
  // The amount in base currency wins where the line has one. The LEFT JOIN keeps lines whose
  // journal is not found; those can still count as opening through their period.
  std::string sql =
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount, t.period_number, "
      "j.journal_type FROM transaction_lines tl JOIN transactions t ON tl.company_id = "
      "t.company_id AND tl.transaction_id = t.id LEFT JOIN journals j ON tl.company_id = "
      "j.company_id AND t.journal_id = j.id WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND "
      "t.is_posted = 1 AND tl.account_id IN (";
  std::vector<storage::Value> params{std::string(company_id), std::int64_t{fiscal_year}};
  for (std::size_t i = 0; i < account_ids.size(); ++i) {
    if (i > 0) sql += ", ";
    // Parameters 1 and 2 are the company and the year, so account ids start at ?3. The ids are
    // bound as values and never become part of the SQL text.
    sql += "?" + std::to_string(i + 3);
    params.emplace_back(account_ids[i]);
  }
  sql += ")";
  core::Decimal opening_debit;
  core::Decimal opening_credit;
  // The row callback can only say go on or stop, so these two variables carry the reason for a
  // stop out to the checks after the loop.
  bool in_range = true;
  std::optional<std::string> unreadable;
  auto run = conn.for_each(sql, params, [&](const storage::Row& r) {
    // A line amount that does not read stops the sums, as it stops the
    // report's figures.
    std::optional<core::Decimal> read;
    if (const auto text = r.text(1)) {
      if (auto parsed = core::Decimal::parse(core::trim(*text))) read = *parsed;
    }
    // A null amount ends up here too and is reported as an empty text.
    if (!read) {
      unreadable = r.text(1).value_or("");
      return false;
    }
    const core::Decimal amount = *read;
    // Either mark is enough: period 0, or a journal of type Opening in whatever period. A null
    // period becomes -1 so that it is not taken for period 0.
    const bool opening = r.integer(2).value_or(-1) == 0 || r.text(3).value_or("") == "Opening";
    const std::string side = r.str(0);
    // Stays null for a side that is neither Debit nor Credit, and such a line is passed over.
    core::Decimal* target = nullptr;
    if (side == "Debit") {
      target = opening ? &opening_debit : &out.withdrawals;
    } else if (side == "Credit") {
      target = opening ? &opening_credit : &out.deposits;
    }
    if (target != nullptr && !partner_add(*target, amount)) {
      in_range = false;
      return false;
    }
    return true;
  });
  if (!run) return std::unexpected(std::move(run.error()));
  if (unreadable) {
    return std::unexpected(storage::DomainError::storage("invalid amount '" + *unreadable + "'"));
  }
  if (!in_range) return std::unexpected(partner_capital_range_error());
  // Opening lines of 10000 credit and 500 debit give 9500; a negative opening means the partner
  // starts the year owing the firm.
  auto opening = core::exact_sub(opening_credit, opening_debit);
  if (!opening) return std::unexpected(partner_capital_range_error());
  out.opening = *opening;
  return out;
}

// Lists the capital account first, then the current account. Both absent gives an empty list,
// which the caller reads as a partner without accounts.
std::vector<std::string> partner_account_ids(const std::optional<std::string>& capital_account_id,
                                             const std::optional<std::string>& current_account_id) {
  std::vector<std::string> accounts;
  if (capital_account_id) accounts.push_back(*capital_account_id);
  // One account filling both roles is listed once. With no capital account the comparison is
  // unequal, so the current account is still taken.
  if (current_account_id && current_account_id != capital_account_id) {
    accounts.push_back(*current_account_id);
  }
  return accounts;
}

// The percentages apply to result exactly as passed in; interest is not deducted from it before
// the split. Partners come back in sort_order, then by name, which also decides ties when the
// rounding difference is assigned.
storage::Result<std::vector<PartnerCapital>> compute_partner_capital(storage::Connection& conn,
                                                                     std::string_view company_id,
                                                                     std::int32_t fiscal_year,
                                                                     const core::Decimal& result) {
  auto stakeholders = conn.query(R"sql(
    SELECT id, name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct
      FROM stakeholders WHERE company_id = ?1 ORDER BY sort_order, name
  )sql",
                                 {std::string(company_id)});
  if (!stakeholders) return std::unexpected(std::move(stakeholders.error()));
  auto share_rows = conn.query(R"sql(
    SELECT stakeholder_id, share_pct, fixed_interest_amount FROM partner_profit_shares
     WHERE company_id = ?1 AND fiscal_year = ?2
  )sql",
                               {std::string(company_id), std::int64_t{fiscal_year}});
  if (!share_rows) return std::unexpected(std::move(share_rows.error()));
  std::map<std::string, YearProfitShare, std::less<>> year_shares;
  for (const storage::Row& r : *share_rows) {
    // Should a stakeholder have several rows for the year, emplace keeps the first one read.
    year_shares.emplace(r.str(0), YearProfitShare{partner_decimal_or_zero(r.text(1)),
                                                  partner_decimal_or_zero(r.text(2))});
  }

  std::vector<PartnerCapital> out;
  out.reserve(stakeholders->size());
  core::Decimal share_sum;
  core::Decimal result_share_sum;
  for (const storage::Row& r : *stakeholders) {
    PartnerCapital p;
    p.id = r.str(0);
    p.name = r.str(1);
    p.role = r.str(2);
    p.capital_account_id = r.text(4);
    p.current_account_id = r.text(5);
    p.interest_rate_pct = r.text(6);
    const auto year_share = year_shares.find(p.id);
    // A year row counts even when its percentage is missing or unreadable: the share is then 0,
    // not the standing percentage.
    p.share_pct = year_share != year_shares.end() ? year_share->second.share_pct
                                                  : partner_decimal_or_zero(r.text(3));
    p.account_ids = partner_account_ids(p.capital_account_id, p.current_account_id);
    p.has_accounts = !p.account_ids.empty();
    auto movements = sum_capital_account_movements(conn, company_id, fiscal_year, p.account_ids);
    if (!movements) return std::unexpected(std::move(movements.error()));
    p.movements = *movements;

    // A fixed amount for the year takes the place of the rate. Otherwise interest is the rate over
    // the opening balance alone: 5 percent of 10000 is 500, whatever was deposited or withdrawn
    // during the year.
    std::optional<core::Decimal> interest;
    if (year_share != year_shares.end()) {
      interest = year_share->second.fixed_interest.round_dp(2);
    } else {
      interest =
          partner_percent_of(p.movements.opening, partner_decimal_or_zero(p.interest_rate_pct));
    }
    auto share = partner_percent_of(result, p.share_pct);
    if (!interest || !share) return std::unexpected(partner_capital_range_error());
    p.interest = *interest;
    p.share_of_result = *share;
    // The second sum takes the rounded shares, since the step after the loop needs the cents that
    // rounding added or lost.
    if (!partner_add(share_sum, p.share_pct) || !partner_add(result_share_sum, *share)) {
      return std::unexpected(partner_capital_range_error());
    }
    out.push_back(std::move(p));
  }

  // Shares that make up the whole result divide all of it, to the cent.
  if (!out.empty() && share_sum == core::Decimal::from_int(100)) {
    // Runs only for percentages adding up to exactly 100; three shares of 33.33 make 99.99 and are
    // left alone. A result of 100.01 split 50/50 gives 50.00 twice, so 0.01 remains; a result of
    // 0.03 gives 0.02 twice, so -0.01 remains.
    auto remainder = core::exact_sub(result.round_dp(2), result_share_sum);
    if (!remainder) return std::unexpected(partner_capital_range_error());
    if (!remainder->is_zero()) {
      auto largest = out.begin();
      for (auto it = out.begin(); it != out.end(); ++it) {
        // The strict comparison leaves a tie with the partner listed first.
        if (it->share_pct > largest->share_pct) largest = it;
      }
      if (!partner_add(largest->share_of_result, *remainder)) {
        return std::unexpected(partner_capital_range_error());
      }
    }
  }

  // A separate loop, because the rounding difference above may still have changed one partner's
  // share. For example 10000 opening, 2000 deposits, 1500 withdrawals, 500 interest and 7000 share
  // close at 18000.
  for (PartnerCapital& p : out) {
    core::Decimal closing = p.movements.opening;
    if (!partner_add(closing, p.movements.deposits) ||
        !partner_add(closing, -p.movements.withdrawals) || !partner_add(closing, p.interest) ||
        !partner_add(closing, p.share_of_result)) {
      return std::unexpected(partner_capital_range_error());
    }
    p.closing_balance = closing;
  }
  return out;
}

core::json::Json partner_capital_json(const std::vector<PartnerCapital>& partners) {
  using core::json::Json;
  // Rounds for output only. The closing balance was summed from unrounded movements, so with
  // amounts finer than a cent the printed parts need not add up to it.
  auto amount = [](const core::Decimal& d) { return d.round_dp(2).to_string(); };
  Json out = Json::array();
  for (const PartnerCapital& p : partners) {
    Json mutation = Json::object();
    mutation["opening_balance"] = amount(p.movements.opening);
    mutation["withdrawals"] = amount(p.movements.withdrawals);
    mutation["deposits"] = amount(p.movements.deposits);
    mutation["interest"] = amount(p.interest);
    mutation["share_of_result"] = amount(p.share_of_result);
    mutation["closing_balance"] = amount(p.closing_balance);
    Json entry = Json::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["role"] = p.role;
    // The percentage that was applied, year row included, written without rounding.
    entry["share_pct"] = p.share_pct.to_string();
    core::json::set_or_null(entry, "capital_account_id", p.capital_account_id);
    core::json::set_or_null(entry, "current_account_id", p.current_account_id);
    // Goes out as the stored text, with "0" when there is none; it is shown even if a fixed amount
    // for the year set the interest.
    entry["interest_rate_pct"] = p.interest_rate_pct.value_or("0");
    entry["capital_mutation"] = std::move(mutation);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tallvane::annual_report
