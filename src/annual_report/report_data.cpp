/*
 * Builds the annual report as one JSON object: balance sheet, profit and loss, unplaced accounts,
 * texts, partners' capital and fixed assets. Account figures are loaded once for two years and
 * feed seven section blocks, whose totals give the result step by step. The order matters: result
 * accounts are stripped before the totals are used, and the result enters the liabilities before
 * the balance check. The first step that fails ends the computation with its error, so a partly
 * filled report is never returned.
 */
#include "annual_report/report_data.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "annual_report/asset_schedule.hpp"
#include "annual_report/capital_mutations.hpp"
#include "annual_report/partner_capital.hpp"
#include "annual_report/section_tree.hpp"
#include "annual_report/sections.hpp"
#include "annual_report/texts.hpp"
#include "booking_templates/exclusion_matching.hpp"
#include "core/decimal_sum.hpp"
#include "journal/fiscal_calendar.hpp"
#include "report_data/report_loader.hpp"
#include "storage/settings.hpp"

namespace tallvane::annual_report {

namespace {

// Shared by the subtractions below, which report an unrepresentable outcome as an empty value.
storage::DomainError report_data_range_error() {
  return storage::DomainError::internal("annual report amount outside the decimal range");
}

// The local reading of `clock` now, with its offset written out ("+01:00",
// "+00:00", never "Z") and the fraction as the server writes it.
std::string report_local_time(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  // The time is moved by the offset first and then formatted as if it were UTC, so the digits show
  // local time. With 3600 seconds, 10:00 UTC becomes 11:00 with "+01:00" behind it.
  const std::int32_t offset = clock.local_offset(now);
  const std::optional<core::Timestamp> shifted = now.checked_add_seconds(offset);
  // When the shift falls outside the timestamp range, both the time and the written offset fall
  // back to UTC, so they still agree.
  const std::int32_t used = shifted ? offset : 0;
  std::string text = shifted.value_or(now).to_rfc3339();
  text.resize(text.size() - 6);  // the "+00:00" of a UTC reading
  // The sign is written separately, hence the absolute value. An offset of -12600 seconds is 210
  // minutes and reads "-03:30".
  const std::int32_t minutes = std::abs(used) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", used < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text + zone;
}

// Debit minus credit per chart account in `year` and the year before: the
// year-end balances (earlier years carried, as the balance sheet reads them)
// and the years' own movements, both from one pass over the lines.
struct ChartFigurePair {
  // Balance blocks read the first set and profit-and-loss blocks the second; mixing them would put
  // earlier years' amounts into a year's result.
  ChartFigures balances;
  ChartFigures movements;
};

// Turns the loader's four lists into two maps keyed by account id, each entry holding both years.
storage::Result<ChartFigurePair> load_chart_figures(storage::Connection& conn,
                                                    std::string_view company, std::int32_t year) {
  auto totals = report_data::load_year_pair_totals(conn, company, year);
  if (!totals) return std::unexpected(std::move(totals.error()));
  ChartFigurePair out;
  const auto fill = [](ChartFigures& figures, const auto& list, bool previous) {
    for (const auto& t : list) {
      // Creates the entry on first sight and finds it again for the other year. An account present
      // in one list only keeps the default amount for the other year.
      ChartAccountFigures& f = figures[t.account.id];
      f.description = t.account.description;
      (previous ? f.previous : f.current) = t.balance;
    }
  };
  fill(out.balances, totals->balances, false);
  fill(out.balances, totals->previous_balances, true);
  fill(out.movements, totals->movements, false);
  fill(out.movements, totals->previous_movements, true);
  return out;
}

// A pair of result figures, the fiscal year's and the year before's.
struct ResultPair {
  core::Decimal current;
  core::Decimal previous;
};

// Subtracts both years at once and gives nothing if either cannot be represented, so a pair is
// never half computed.
std::optional<ResultPair> result_minus(const ResultPair& a, const core::Decimal& current,
                                       const core::Decimal& previous) {
  auto c = core::exact_sub(a.current, current);
  auto p = core::exact_sub(a.previous, previous);
  if (!c || !p) return std::nullopt;
  return ResultPair{*c, *p};
}

// The chart accounts that sit in no section of their own side (a balance
// account under a balance parent, a profit-and-loss account under a pl_
// parent, the section not calculated): their amounts are in no block.
struct UnplacedAccount {
  std::string id;
  std::string description;
  std::string account_type;
};

storage::Result<std::vector<UnplacedAccount>> read_unplaced_accounts(storage::Connection& conn,
                                                                     const std::string& company) {
  // The escape makes the underscore literal, since LIKE otherwise takes it for any one character.
  // One fitting placement is enough to leave the account out of this list. A placement on the
  // wrong side does not count: a 'Balance' account placed under pl_revenue is still returned.
  auto rows = conn.query(R"sql(
    SELECT la.id, la.description, la.account_type FROM ledger_accounts la
     WHERE la.company_id = ?1 AND NOT EXISTS (
       SELECT 1 FROM annual_report_section_accounts sa
         JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id
        WHERE sa.company_id = la.company_id AND sa.account_id = la.id AND s.calculated = 0
          AND ((la.account_type = 'Balance' AND s.parent LIKE 'balance\_%' ESCAPE '\')
            OR (la.account_type <> 'Balance' AND s.parent LIKE 'pl\_%' ESCAPE '\')))
     ORDER BY la.id
  )sql",
                         {company});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<UnplacedAccount> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back({r.str(0), r.str(1), r.str(2)});
  return out;
}

// Only the presence of a row matters, so the query stops at the first one.
storage::Result<bool> company_has_sections(storage::Connection& conn, const std::string& company) {
  auto row = conn.query_one("SELECT 1 FROM annual_report_sections WHERE company_id = ?1 LIMIT 1",
                            {company});
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

// Tells whether there is anyone to divide a result among, without loading the stakeholders
// themselves.
storage::Result<bool> company_has_stakeholders(storage::Connection& conn,
                                               const std::string& company) {
  auto row =
      conn.query_one("SELECT 1 FROM stakeholders WHERE company_id = ?1 LIMIT 1", {company});
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

core::json::Json result_line_json(const ResultPair& r) {
  core::json::Json out = core::json::Json::object();
  out["current"] = report_amount_text(r.current);
  out["previous"] = report_amount_text(r.previous);
  return out;
}

}  // namespace

storage::Result<core::json::Json> compute_annual_report_data(storage::Connection& conn,
                                                             const core::Clock& clock,
                                                             std::string_view company_id,
                                                             const AnnualReportOptions& options) {
  using core::json::Json;
  const std::string company(company_id);
  const std::int32_t year = options.fiscal_year;
  // The year before the smallest value does not exist in this type, and computing it would be
  // signed overflow, so the value is refused before the subtraction and before any read.
  if (year == std::numeric_limits<std::int32_t>::min()) {
    return std::unexpected(storage::DomainError::validation("Invalid fiscal_year"));
  }
  const std::int32_t previous_year = year - 1;

  auto company_rows = conn.query("SELECT name, city FROM companies WHERE id = ?1", {company});
  if (!company_rows) return std::unexpected(std::move(company_rows.error()));
  // The id stands in for a missing company row or a NULL name. In both cases the city stays empty
  // as well, because it is only read together with a name.
  std::string company_name = company;
  std::string company_city;
  if (!company_rows->empty() && !(*company_rows)[0].is_null(0)) {
    company_name = (*company_rows)[0].str(0);
    company_city = (*company_rows)[0].text(1).value_or("");
  }

  auto stored_texts = list_annual_report_texts(conn, company);
  if (!stored_texts) return std::unexpected(std::move(stored_texts.error()));
  Json texts = Json::object();
  std::string legal_form;
  for (const auto& [key, value] : *stored_texts) {
    texts[key] = value;
    // The legal form is one of the stored texts. It stays among the texts and is also given as a
    // field of its own, empty when not stored.
    if (key == "legal_form") legal_form = value;
  }
  // The company's own size class: company "default"'s never stands in.
  const std::string company_size =
      storage::company_setting_get(conn, company, "company_size", "klein");

  // Without sections there is no report to make, only an empty one.
  auto has_sections = company_has_sections(conn, company);
  if (!has_sections) return std::unexpected(std::move(has_sections.error()));
  if (!*has_sections) {
    return std::unexpected(no_sections_error());
  }

  auto chart_figures = load_chart_figures(conn, company, year);
  if (!chart_figures) return std::unexpected(std::move(chart_figures.error()));
  // These point into chart_figures, which must stay alive and unchanged until the unplaced
  // accounts have been looked up.
  const ChartFigures* balance_figures = &chart_figures->balances;
  const ChartFigures* movement_figures = &chart_figures->movements;

  // The order is a contract: the named references below go by position, and the first two entries
  // are the balance sheet side.
  constexpr std::array<std::string_view, 7> kBlockParents = {
      "balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales",
      "pl_expenses",    "pl_financial",        "pl_tax"};
  std::array<SectionBlock, kBlockParents.size()> blocks;
  for (std::size_t i = 0; i < kBlockParents.size(); ++i) {
    // A balance is a position at year end, so it carries earlier years; revenue and costs count
    // only for their own year.
    const ChartFigures& figures = i < 2 ? *balance_figures : *movement_figures;
    auto block = build_custom_section_tree(conn, company, kBlockParents[i], figures);
    if (!block) return std::unexpected(std::move(block.error()));
    blocks[i] = std::move(*block);
  }
  // References, not copies: stripping accounts from blocks[i] or adding the result to the
  // liabilities shows up in the names used for totals and output.
  SectionBlock& assets = blocks[0];
  SectionBlock& liabilities = blocks[1];
  SectionBlock& revenue = blocks[2];
  SectionBlock& cost_of_sales = blocks[3];
  SectionBlock& expenses = blocks[4];
  SectionBlock& financial = blocks[5];
  SectionBlock& tax = blocks[6];

  if (options.exclude_result_accounts) {
    auto rules = booking_templates::read_exclusion_rule_rows(conn, company);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // Starts at 2 because only the profit-and-loss blocks are stripped; assets and liabilities
    // keep their accounts. The blocks change in place, so this has to come before their totals are
    // read for the result.
    for (std::size_t i = 2; i < blocks.size(); ++i) {
      auto stripped = strip_block_result_accounts(blocks[i], *rules);
      if (!stripped) return std::unexpected(std::move(stripped.error()));
    }
  }

  // Revenue and financial results are signed credit minus debit, the costs
  // debit minus credit: financial charges lower the result.
  const ResultPair revenue_total{revenue.total_current, revenue.total_previous};
  // The chain runs from here to the result after tax, for both years. With revenue 1000, cost of
  // sales 400, expenses 350, financial -50 and tax 40 it gives 600, 250, 200 and 160.
  auto gross_margin =
      result_minus(revenue_total, cost_of_sales.total_current, cost_of_sales.total_previous);
  if (!gross_margin) return std::unexpected(report_data_range_error());
  auto operating_result =
      result_minus(*gross_margin, expenses.total_current, expenses.total_previous);
  if (!operating_result) return std::unexpected(report_data_range_error());
  // Subtracting the negated total adds the financial block, so charges of -50 turn 250 into 200
  // and income of 50 would turn it into 300.
  auto result_before_tax =
      result_minus(*operating_result, -financial.total_current, -financial.total_previous);
  if (!result_before_tax) return std::unexpected(report_data_range_error());
  // What the year leaves for the owners: after the tax on it.
  auto result_after_tax = result_minus(*result_before_tax, tax.total_current, tax.total_previous);
  if (!result_after_tax) return std::unexpected(report_data_range_error());

  if (options.post_result_destination) {
    // Adds to the liabilities block itself, so it must run before the liabilities totals are
    // rounded for the check.
    auto posted =
        post_result_to_equity(liabilities, result_after_tax->current, result_after_tax->previous);
    if (!posted) return std::unexpected(std::move(posted.error()));
  }
  // A result that went into no section stands in equity on its own line, so
  // the balance sheet holds it either way.
  const bool result_posted = std::ranges::any_of(
      liabilities.sections, [](const ReportSection& s) { return s.received_result; });
  if (!result_posted) {
    auto added =
        add_year_result_line(liabilities, result_after_tax->current, result_after_tax->previous);
    if (!added) return std::unexpected(std::move(added.error()));
  }

  // The check compares the totals as written.
  const core::Decimal a_current = assets.total_current.round_dp(2);
  const core::Decimal a_previous = assets.total_previous.round_dp(2);
  const core::Decimal l_current = liabilities.total_current.round_dp(2);
  const core::Decimal l_previous = liabilities.total_previous.round_dp(2);
  auto diff_current = core::exact_sub(a_current, l_current);
  auto diff_previous = core::exact_sub(a_previous, l_previous);
  if (!diff_current || !diff_previous) return std::unexpected(report_data_range_error());
  static const core::Decimal kOneCent = *core::Decimal::parse("0.01");

  // An account with an amount in a year but in no section of its side leaves
  // that amount out of the report: listed, and the year is not balanced.
  auto unplaced = read_unplaced_accounts(conn, company);
  if (!unplaced) return std::unexpected(std::move(unplaced.error()));
  Json unmapped = Json::array();
  bool unmapped_current = false;
  bool unmapped_previous = false;
  for (const UnplacedAccount& account : *unplaced) {
    const auto balance = balance_figures->find(account.id);
    const auto movement = movement_figures->find(account.id);
    // Stands in for an account that has no entry in a map, so the tests below need no separate
    // case for it.
    const ChartAccountFigures none{};
    const ChartAccountFigures& b = balance != balance_figures->end() ? balance->second : none;
    const ChartAccountFigures& m = movement != movement_figures->end() ? movement->second : none;
    const bool is_balance = account.account_type == "Balance";
    // A balance account also counts when it only carries an amount from earlier years. For a
    // profit-and-loss account the carried balance is ignored and only the year's movement decides.
    const bool in_current = !m.current.is_zero() || (is_balance && !b.current.is_zero());
    const bool in_previous = !m.previous.is_zero() || (is_balance && !b.previous.is_zero());
    // Accounts without an amount in either year are left out and do not affect the balance check.
    if (!in_current && !in_previous) continue;
    unmapped_current = unmapped_current || in_current;
    unmapped_previous = unmapped_previous || in_previous;
    Json line = Json::object();
    line["account_id"] = account.id;
    line["description"] = account.description;
    line["account_type"] = account.account_type;
    // Shows the figure the account's own side of the report would use: the year-end balance for a
    // balance account, the movement for the others.
    line["current"] = report_amount_text(is_balance ? b.current : m.current);
    line["previous"] = report_amount_text(is_balance ? b.previous : m.previous);
    unmapped.push_back(std::move(line));
  }

  // The partners share the year's result as the capital screen divides it;
  // a company without stakeholders divides nothing, so it reads no lines for it.
  auto has_stakeholders = company_has_stakeholders(conn, company);
  if (!has_stakeholders) return std::unexpected(std::move(has_stakeholders.error()));
  core::Decimal divided;
  if (*has_stakeholders) {
    // This figure is read separately and does not receive the report options, so excluding result
    // accounts above leaves the partners' shares as they are.
    auto net = capital_year_net_result(conn, company, year);
    if (!net) return std::unexpected(std::move(net.error()));
    divided = *net;
  }
  // Also called without stakeholders; the result passed is then the default value.
  auto partners = compute_partner_capital(conn, company, year, divided);
  if (!partners) return std::unexpected(std::move(partners.error()));
  auto schedule = compute_fixed_asset_schedule(conn, company, year);
  if (!schedule) return std::unexpected(std::move(schedule.error()));

  Json check = Json::object();
  check["assets_current"] = report_amount_text(a_current);
  check["liabilities_current"] = report_amount_text(l_current);
  check["assets_previous"] = report_amount_text(a_previous);
  check["liabilities_previous"] = report_amount_text(l_previous);
  check["diff_current"] = report_amount_text(*diff_current);
  check["diff_previous"] = report_amount_text(*diff_previous);
  // Both conditions are needed: a difference of 0.00 is still not balanced when an unplaced
  // account has an amount in that year. The years are judged apart, so an amount in the previous
  // year only leaves the current one balanced. A difference of exactly one cent already fails.
  check["balanced_current"] = diff_current->abs() < kOneCent && !unmapped_current;
  check["balanced_previous"] = diff_previous->abs() < kOneCent && !unmapped_previous;

  Json balance = Json::object();
  balance["assets"] = to_json(assets);
  balance["liabilities"] = to_json(liabilities);
  // Records the option as asked for, not whether a section actually took the result.
  balance["post_result_destination"] = options.post_result_destination;
  balance["check"] = std::move(check);

  Json profit_loss = Json::object();
  profit_loss["revenue"] = to_json(revenue);
  profit_loss["cost_of_sales"] = to_json(cost_of_sales);
  profit_loss["gross_margin"] = result_line_json(*gross_margin);
  profit_loss["expenses"] = to_json(expenses);
  profit_loss["operating_result"] = result_line_json(*operating_result);
  profit_loss["financial"] = to_json(financial);
  profit_loss["result_before_tax"] = result_line_json(*result_before_tax);

  Json out = Json::object();
  out["company_id"] = company;
  out["company_name"] = company_name;
  out["company_city"] = company_city;
  out["legal_form"] = legal_form;
  out["company_size"] = company_size;
  out["fiscal_year"] = year;
  out["previous_year"] = previous_year;
  // The fiscal year's own days, by the company's calendar; a year the
  // calendar cannot date leaves them out.
  const auto first_days = journal::fiscal_period_days_of(conn, company, year, 1);
  const auto last_days = journal::fiscal_period_days_of(conn, company, year, 12);
  if (first_days && last_days) {
    out["fiscal_year_first_day"] = first_days->first_day.to_string();
    out["fiscal_year_last_day"] = last_days->last_day.to_string();
  }
  out["generated_at"] = report_local_time(clock);
  // The finished parts are moved in rather than copied, so balance, profit_loss, unmapped and
  // texts must not be read after this.
  out["balance"] = std::move(balance);
  out["profit_loss"] = std::move(profit_loss);
  out["unmapped_accounts"] = std::move(unmapped);
  out["texts"] = std::move(texts);
  out["stakeholders"] = partner_capital_json(*partners);
  out["fixed_assets"] = to_json(*schedule);
  return out;
}

}  // namespace tallvane::annual_report
