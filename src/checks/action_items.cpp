#include "checks/action_items.hpp"

#include <algorithm>
#include <utility>

#include "banking/staging_lines.hpp"
#include "checks/anomaly_detection.hpp"
#include "checks/recent_anomaly_scans.hpp"
#include "companies/period_counts.hpp"
#include "journal/booking_counts.hpp"
#include "journal/fiscal_calendar.hpp"
#include "mailbox/mailbox_store.hpp"
#include "storage/periods_repo.hpp"
#include "vat/return_status.hpp"

namespace tallvane::checks {

namespace {

using core::json::Json;

// A bank account whose last booking is more than this many days old is dormant.
constexpr std::int64_t kDormantBankDays = 46;

ActionItem action_item(std::string type, std::string severity, std::optional<std::int64_t> count,
                       Json title_params, std::string action_url, bool expandable) {
  ActionItem item;
  item.title_key = "action." + type + ".title";
  item.type = std::move(type);
  item.severity = std::move(severity);
  item.count = count;
  item.title_params = std::move(title_params);
  item.action_url = std::move(action_url);
  item.expandable = expandable;
  return item;
}

// An item whose title names its count; none for a failed read or nothing to do.
void add_counted_item(std::vector<ActionItem>& items, const storage::Result<std::int64_t>& n,
                      std::string type, std::string severity, std::string action_url,
                      bool expandable) {
  if (!n || *n < 1) return;
  Json params = Json::object();
  params["count"] = *n;
  items.push_back(action_item(std::move(type), std::move(severity), *n, std::move(params),
                              std::move(action_url), expandable));
}

int action_severity_rank(std::string_view severity) {
  if (severity == "urgent") return 0;
  if (severity == "attention") return 1;
  return 2;
}

// The first return the tax office expects of the company that is not filed:
// a calendar month for a monthly filer, a calendar quarter otherwise,
// whatever the fiscal year. The candidates are the periods that have ended,
// from last year's fourth quarter (or its months) until April, then this
// year's, in calendar order; one without bookings dated in it is passed
// over. A failed read of the marks leaves every candidate unfiled.
void add_unfiled_vat_item(std::vector<ActionItem>& items, storage::Connection& conn,
                          std::string_view company_id, const core::Date& today) {
  const std::int32_t year = today.year();
  const auto month = static_cast<std::int64_t>(today.month());
  auto filed = vat::load_filed_months(conn, company_id);
  const bool monthly = filed && filed->files_monthly();
  std::vector<vat::ReturnPeriod> candidates;
  if (monthly) {
    if (month <= 4) {
      for (std::int64_t m = 10; m <= 12; ++m) candidates.push_back({year - 1, "month", m});
    }
    for (std::int64_t m = 1; m < month; ++m) candidates.push_back({year, "month", m});
  } else {
    if (month <= 4) candidates.push_back({year - 1, "quarter", 4});
    for (std::int64_t q = 1; q <= 4; ++q) {
      if (3 * q < month) candidates.push_back({year, "quarter", q});
    }
  }
  for (const vat::ReturnPeriod& period : candidates) {
    const vat::ReturnPeriodDays days = vat::return_period_days(period);
    auto bookings = journal::count_bookings_dated(conn, company_id, days.first_day, days.last_day);
    if (!bookings || *bookings == 0) continue;
    if (filed && filed->period_filed(period)) continue;
    // Due in the month after the period: December's return and the fourth
    // quarter's in January.
    const std::int64_t last_month = monthly ? period.period_number : 3 * period.period_number;
    const std::int64_t due = std::int64_t{period.year} * 12 + last_month;  // months from year 0
    const std::int64_t now = std::int64_t{year} * 12 + month - 1;
    Json params = Json::object();
    params["year"] = period.year;
    params[monthly ? "month" : "quarter"] = period.period_number;
    items.push_back(action_item("vat_not_filed", now <= due ? "attention" : "urgent", std::nullopt,
                                std::move(params), "/ob-aangifte.html", false));
    return;
  }
}

void add_dormant_bank_item(std::vector<ActionItem>& items, storage::Connection& conn,
                           std::string_view company_id, const core::Date& today) {
  auto last = journal::last_bank_booking_date(conn, company_id);
  if (!last || !*last) return;
  auto date = core::Date::parse(**last);
  if (!date) return;
  const std::int64_t days = core::days_between(*date, today);
  if (days < kDormantBankDays) return;
  Json params = Json::object();
  params["days"] = days;
  params["date"] = **last;
  items.push_back(
      action_item("dormant_bank", "info", std::nullopt, std::move(params), "/bank.html", false));
}

}  // namespace

void sort_action_items(std::vector<ActionItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ActionItem& a, const ActionItem& b) {
    const int ra = action_severity_rank(a.severity);
    const int rb = action_severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    return a.count.value_or(0) > b.count.value_or(0);
  });
}

std::vector<ActionItem> list_action_items(storage::Connection& conn, std::string_view company_id,
                                          const core::Clock& clock, RecentAnomalyScans* scans,
                                          const storage::Pool* db) {
  const core::Date today = clock.local_today();
  std::vector<ActionItem> items;

  add_counted_item(items, banking::count_waiting_staging_lines(conn, company_id), "bank_staging",
                   "attention", "/bank.html", true);
  add_counted_item(items, mailbox::count_pending_mailbox_messages(conn, company_id), "mailbox",
                   "attention", "/mailbox.html", true);
  add_counted_item(items, journal::count_open_questions(conn, company_id), "review", "attention",
                   "/boekingen.html", false);
  if (scans != nullptr && db != nullptr) {
    if (auto flagged = scans->flagged(conn, *db, company_id, clock)) {
      add_counted_item(items, static_cast<std::int64_t>((*flagged)->size()), "anomaly_check",
                       "attention", "/boekingen.html", true);
    }
  } else if (auto flagged = detect_anomalies(conn, company_id, clock)) {
    add_counted_item(items, static_cast<std::int64_t>(flagged->size()), "anomaly_check",
                     "attention", "/boekingen.html", true);
  }

  // The fiscal year before today's (of a year from April, 2024 from 1 April
  // 2025 to 31 March 2026): the year running now is never one left unclosed.
  const auto this_year = journal::fiscal_period_of(conn, company_id, today);
  const std::int32_t last_year = (this_year ? this_year->fiscal_year : today.year()) - 1;

  // Only a company that has closed a period before is reminded of open ones:
  // those of last year and later that ended before the previous month began.
  if (auto closed = storage::count_closed_periods(conn, company_id); closed && *closed >= 1) {
    const core::Date cutoff = today.first_of_month().add_months(-1).value_or(today);
    add_counted_item(items, companies::count_old_open_periods(conn, company_id, last_year, cutoff),
                     "open_periods", "info", "/periodes.html", false);
  }

  // Likewise only after a fiscal year was closed once.
  if (auto closed = companies::count_closed_years(conn, company_id); closed && *closed >= 1) {
    auto year = companies::oldest_open_year_with_bookings(conn, company_id, last_year);
    if (year && *year) {
      Json params = Json::object();
      params["year"] = **year;
      items.push_back(action_item("year_not_closed", "urgent", std::nullopt, std::move(params),
                                  "/jaarafsluiting.html", false));
    }
  }

  add_unfiled_vat_item(items, conn, company_id, today);
  add_dormant_bank_item(items, conn, company_id, today);

  sort_action_items(items);
  return items;
}

}  // namespace tallvane::checks
