/*
 * Builds a company's fiscal year as twelve monthly periods in memory, stores them in
 * `fiscal_periods`, and reads, counts and closes them there. The start month comes from the
 * company's settings as text and decides which calendar month and year each period falls in. Rows
 * read back as periods pass through fiscal_period_from_row, and a row it cannot convert ends the
 * read with its error. No function here begins a transaction, so a caller that needs several of
 * these steps to hold together must begin one on the same Connection.
 */
#include "storage/periods_repo.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "storage/settings.hpp"

namespace tallvane::storage {

std::uint32_t parse_start_month(std::string_view setting) {
  std::string_view digits = setting;
  // from_chars accepts no leading plus, so one is taken off here; a second one fails the digit
  // test below, and "++4" gives 1.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 1;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text and a number too large for 32 bits both give 1, not the nearest month: "4 "
  // gives 1, while "13" reads whole and is clamped to 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
  return std::clamp<std::uint32_t>(value, 1, 12);
}

Result<std::vector<FiscalPeriod>> generate_fiscal_periods(std::string_view company_id,
                                                          std::int32_t year,
                                                          std::uint32_t start_month) {
  std::vector<FiscalPeriod> periods;
  periods.reserve(12);
  for (std::uint32_t p = 1; p <= 12; ++p) {
    // With start month 4, p = 1 gives (3 % 12) + 1 = 4 and p = 10 gives (12 % 12) + 1 = 1. The
    // arithmetic is unsigned, so a start month of 0 would wrap round at p = 1.
    const std::uint32_t month = ((p + start_month - 2) % 12) + 1;
    // Year 2024 from month 4 puts months 4 to 12 in 2024 and 1 to 3 in 2025. The sum is made in 64
    // bits so that the largest year cannot overflow, and the range is tested before narrowing
    // back.
    const std::int64_t calendar_year = month >= start_month ? year : std::int64_t{year} + 1;
    std::optional<core::Date> start;
    if (calendar_year >= core::Date::kMinYear && calendar_year <= core::Date::kMaxYear) {
      start = core::Date::from_ymd(static_cast<std::int32_t>(calendar_year), month, 1);
    }
    // One bad date discards the whole year: 9999 from month 4 fails at p = 10, although nine
    // periods were already built.
    if (!start) {
      return fail(DomainError::validation(
          fmt::format("Fiscal year {} lies outside the supported years 1 to 9999", year)));
    }
    FiscalPeriod period;
    period.company_id = std::string(company_id);
    period.fiscal_year = year;
    period.period_number = static_cast<std::uint8_t>(p);
    period.description = fmt::format("Periode {}", p);
    period.start_date = *start;
    period.end_date = start->last_of_month();
    periods.push_back(std::move(period));
  }
  return periods;
}

Result<void> ensure_fiscal_periods(Connection& conn, std::string_view company_id,
                                   std::int32_t year) {
  const std::uint32_t start_month =
      parse_start_month(setting_get(conn, company_id, "fiscal_year_start_month", "1"));
  // Generated before any SQL is run, so a year out of range leaves the table untouched.
  auto periods = generate_fiscal_periods(company_id, year, start_month);
  if (!periods) return fail(periods.error());

  // One statement for the whole year: either every missing period is made or none.
  std::string sql =
      "INSERT OR IGNORE INTO fiscal_periods "
      "(company_id, fiscal_year, period_number, description, start_date, end_date) VALUES ";
  std::vector<Value> params{std::string(company_id), std::int64_t{year}};
  // ?1 and ?2 are shared by all rows; the first period takes ?3 to ?6 and the twelfth ?47 to ?50.
  // The values must be appended in the order of the column list.
  int next = 3;
  for (const FiscalPeriod& p : *periods) {
    if (next > 3) sql += ", ";
    sql += fmt::format("(?1, ?2, ?{}, ?{}, ?{}, ?{})", next, next + 1, next + 2, next + 3);
    next += 4;
    params.emplace_back(std::int64_t{p.period_number});
    params.emplace_back(p.description);
    params.emplace_back(p.start_date.to_string());
    params.emplace_back(p.end_date.to_string());
  }
  auto r = conn.execute(sql, params);
  if (!r) return fail(r.error());
  return {};
}

Result<std::optional<FiscalPeriod>> get_fiscal_period(Connection& conn, std::string_view company_id,
                                                      std::int32_t year, std::uint8_t period) {
  auto row = conn.query_one(R"sql(
    SELECT * FROM fiscal_periods
    WHERE company_id = ?1 AND fiscal_year = ?2 AND period_number = ?3
  )sql",
                            {std::string(company_id), std::int64_t{year}, std::int64_t{period}});
  if (!row) return fail(row.error());
  // No such period is a success holding an empty optional, so callers test the Result first and
  // then the optional.
  if (!*row) return std::optional<FiscalPeriod>();
  auto p = fiscal_period_from_row(**row);
  if (!p) return fail(p.error());
  return std::optional<FiscalPeriod>(std::move(*p));
}

Result<std::vector<FiscalPeriod>> list_fiscal_periods(Connection& conn, std::string_view company_id,
                                                      std::int32_t year) {
  auto rows = conn.query(R"sql(
    SELECT * FROM fiscal_periods
    WHERE company_id = ?1 AND fiscal_year = ?2
    ORDER BY period_number ASC
  )sql",
                         {std::string(company_id), std::int64_t{year}});
  if (!rows) return fail(rows.error());
  std::vector<FiscalPeriod> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto p = fiscal_period_from_row(row);
    // One unreadable row fails the whole list; a year without rows gives an empty one.
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<void> close_fiscal_period(Connection& conn, std::string_view company_id, std::int32_t year,
                                 std::uint8_t period) {
  auto r = conn.execute(R"sql(
    UPDATE fiscal_periods SET status = 'Closed'
    WHERE company_id = ?1 AND fiscal_year = ?2 AND period_number = ?3
  )sql",
                        {std::string(company_id), std::int64_t{year}, std::int64_t{period}});
  if (!r) return fail(r.error());
  return {};
}

Result<void> close_fiscal_year_periods(Connection& conn, std::string_view company_id,
                                       std::int32_t year) {
  // Reaches only rows present now: a period inserted later is not closed by this call.
  auto r = conn.execute(R"sql(
    UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2
  )sql",
                        {std::string(company_id), std::int64_t{year}});
  if (!r) return fail(r.error());
  return {};
}

Result<std::int64_t> count_closed_periods(Connection& conn, std::string_view company_id) {
  auto row = conn.query_one(
      "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Closed'",
      {std::string(company_id)});
  if (!row) return fail(row.error());
  return *row ? (*row)->int64(0) : 0;
}

Result<std::pair<std::int64_t, std::int64_t>> count_open_closed_periods(Connection& conn,
                                                                        std::string_view company_id,
                                                                        std::int32_t year) {
  // SUM over no rows is NULL, hence the COALESCE to 0. A status other than these two would count
  // on neither side.
  auto row = conn.query_one(R"sql(
    SELECT COALESCE(SUM(CASE WHEN status = 'Open' THEN 1 ELSE 0 END), 0),
           COALESCE(SUM(CASE WHEN status = 'Closed' THEN 1 ELSE 0 END), 0)
    FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2
  )sql",
                            {std::string(company_id), std::int64_t{year}});
  if (!row) return fail(row.error());
  if (!*row) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair<std::int64_t, std::int64_t>{(*row)->int64(0), (*row)->int64(1)};
}

}  // namespace tallvane::storage
