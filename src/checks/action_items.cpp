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

// The oldest return the tax office expects of the company that is not
// filed: a calendar month for a monthly filer, a calendar quarter otherwise,
// whatever the fiscal year, of any year from the company's first booking to
// the last period that has ended. A period without bookings dated in it is
// passed over. Each read asks for the first booking after a run of filed
// periods, so the reads are bounded by the marks, not by the years. A failed
// read of the marks leaves every period unfiled.
void add_unfiled_vat_item(std::vector<ActionItem>& items, storage::Connection& conn,
                          std::string_view company_id, const core::Date& today) {
  auto filed = vat::load_filed_months(conn, company_id);
  const vat::FiledMonths marks = filed ? std::move(*filed) : vat::FiledMonths();
  const bool monthly = marks.files_monthly();
  const auto first_of_period = core::Date::parse(
      vat::return_period_days(vat::return_period_holding(today, monthly)).first_day);
  const auto last_ended = first_of_period ? first_of_period->add_days(-1) : std::nullopt;
  if (!last_ended) return;
  const std::string up_to = last_ended->to_string();
  std::string after;  // none yet: from the first booking
  for (;;) {
    auto next = journal::first_booking_date_after(conn, company_id, after, up_to);
    if (!next || !*next) return;
    after = **next;
    const auto day = core::Date::parse(after);
    if (!day) continue;  // a date that does not read lies in no period
    vat::ReturnPeriod period = vat::return_period_holding(*day, monthly);
    if (marks.period_filed(period)) {
      // On past the run of filed periods that follows.
      do {
        after = vat::return_period_days(period).last_day;
        period = vat::next_return_period(period);
      } while (after < up_to && marks.period_filed(period));
      continue;
    }
    // Due in the month after the period: December's return and the fourth
    // quarter's in January.
    const std::int64_t last_month = monthly ? period.period_number : 3 * period.period_number;
    const std::int64_t due = std::int64_t{period.year} * 12 + last_month;  // months from year 0
    const std::int64_t now = std::int64_t{today.year()} * 12 + today.month() - 1;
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
