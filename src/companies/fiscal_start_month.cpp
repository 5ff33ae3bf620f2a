#include "companies/fiscal_start_month.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "journal/fiscal_calendar.hpp"
#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::companies {

namespace {

using storage::DomainError;

constexpr std::string_view kStartMonthKey = "fiscal_year_start_month";

// One stored period as the change compares it.
struct StoredPeriod {
  std::int64_t number = 0;
  std::string start;
  std::string end;
  bool closed = false;
};

// Whether the stored periods of a year are those the calendar of
// `start_month` makes (the periods that exist; a year may lack some).
bool periods_follow(const std::vector<StoredPeriod>& stored, std::string_view company,
                    std::int32_t year, std::uint32_t start_month) {
  auto made = storage::generate_fiscal_periods(company, year, start_month);
  if (!made) return false;
  for (const StoredPeriod& p : stored) {
    if (p.number < 1 || p.number > 12) return false;
    const storage::FiscalPeriod& want = (*made)[static_cast<std::size_t>(p.number - 1)];
    if (p.start != want.start_date.to_string() || p.end != want.end_date.to_string()) return false;
  }
  return true;
}

// What the change does to one company: the stored years it makes anew, and
// the years that refuse it.
struct CompanyChange {
  std::string company;
  std::vector<std::int32_t> remade;
  std::set<std::int64_t> refusing;
};

storage::Result<CompanyChange> judge_company(storage::Connection& conn, const std::string& company,
                                             std::uint32_t old_start, std::uint32_t new_start) {
  CompanyChange out;
  out.company = company;
  auto rows = conn.query(
      "SELECT fiscal_year, period_number, start_date, end_date, status FROM fiscal_periods "
      "WHERE company_id = ?1 ORDER BY fiscal_year, period_number",
      {company});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, std::vector<StoredPeriod>> years;
  for (const storage::Row& r : *rows) {
    years[r.int64(0)].push_back({r.int64(1), r.str(2), r.str(3), r.str(4) == "Closed"});
  }
  for (const auto& [fiscal_year, stored] : years) {
    if (fiscal_year < std::numeric_limits<std::int32_t>::min() ||
        fiscal_year > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    const auto year = static_cast<std::int32_t>(fiscal_year);
    if (periods_follow(stored, company, year, new_start)) continue;
    auto booked = conn.query_one(
        "SELECT 1 FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 LIMIT 1",
        {company, fiscal_year});
    if (!booked) return std::unexpected(std::move(booked.error()));
    const bool closed = std::ranges::any_of(stored, [](const StoredPeriod& p) { return p.closed; });
    if (!booked->has_value() && !closed) {
      out.remade.push_back(year);
    } else if (periods_follow(stored, company, year, old_start)) {
      // A year in use under the old calendar would overlap its neighbours
      // under the new one; a year that already followed neither is not
      // made worse.
      out.refusing.insert(fiscal_year);
    }
  }
  // A booking dated by the old calendar would lie in another year or period
  // under the new one.
  auto booked = conn.query(
      "SELECT DISTINCT date, fiscal_year, period_number FROM transactions WHERE company_id = ?1",
      {company});
  if (!booked) return std::unexpected(std::move(booked.error()));
  for (const storage::Row& r : *booked) {
    const auto date = core::Date::parse(r.str(0));
    if (!date) continue;
    const std::int64_t fiscal_year = r.int64(1);
    const std::int64_t period = r.int64(2);
    if (journal::fits_fiscal_period(*date, fiscal_year, period, old_start) &&
        !journal::fits_fiscal_period(*date, fiscal_year, period, new_start)) {
      out.refusing.insert(fiscal_year);
    }
  }
  return out;
}

// The companies whose start month the setting of `company_id` is: itself,
// and for company `default` every company without a value of its own.
storage::Result<std::vector<std::string>> companies_reading(storage::Connection& conn,
                                                            std::string_view company_id) {
  if (company_id != storage::kDefaultCompany)
    return std::vector<std::string>{std::string(company_id)};
  auto rows = conn.query(
      "SELECT c.id FROM (SELECT id FROM companies UNION SELECT company_id FROM fiscal_periods "
      "UNION SELECT 'default') c WHERE c.id = 'default' OR NOT EXISTS (SELECT 1 FROM settings s "
      "WHERE s.company_id = c.id AND s.key = ?1) ORDER BY c.id",
      {std::string(kStartMonthKey)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back(r.str(0));
  return out;
}

}  // namespace

storage::Result<void> save_fiscal_start_month(storage::Connection& conn,
                                              std::string_view company_id, std::string value,
                                              std::optional<std::string> description) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::uint32_t new_start = storage::parse_start_month(value);
  auto companies = companies_reading(conn, company_id);
  if (!companies) return std::unexpected(std::move(companies.error()));
  std::vector<CompanyChange> changes;
  for (const std::string& company : *companies) {
    const std::uint32_t old_start =
        storage::parse_start_month(storage::setting_get(conn, company, kStartMonthKey, "1"));
    if (old_start == new_start) continue;
    auto change = judge_company(conn, company, old_start, new_start);
    if (!change) return std::unexpected(std::move(change.error()));
    if (!change->refusing.empty()) {
      return storage::fail(DomainError::validation(
          fmt::format("error.settings.fiscal_years_in_use|company_id={}&years={}&start_month={}",
                      change->company, fmt::join(change->refusing, ","), new_start)));
    }
    changes.push_back(std::move(*change));
  }
  auto written = storage::setting_put(conn, company_id, kStartMonthKey, std::move(value),
                                      std::move(description));
  if (!written) return written;
  // Made anew from the setting just written.
  for (const CompanyChange& change : changes) {
    for (const std::int32_t year : change.remade) {
      auto dropped =
          conn.execute("DELETE FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2",
                       {change.company, std::int64_t{year}});
      if (!dropped) return std::unexpected(std::move(dropped.error()));
      if (auto made = storage::ensure_fiscal_periods(conn, change.company, year); !made) {
        return made;
      }
    }
  }
  return tx->commit();
}

}  // namespace tallvane::companies
