/*
 * Finds the accounts that have used up a set share of their budget and mails a list of them.
 * run_budget_alert leads: it reads the threshold and start month, has compute_budget_overruns sum
 * the variance report, and passes the result to format_budget_alert_mail. A FiguresMail object is
 * created before the first read and judges those reads at the end, through settle when no mail
 * goes out and through send when one does. Any new exit after the figures are read should keep to
 * that pattern. The database connection is held only while reading.
 */
#include "budgets/budget_alert.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "budgets/budget_variance.hpp"
#include "journal/fiscal_calendar.hpp"
#include "mailbox/figures_mail.hpp"
#include "storage/settings.hpp"

namespace tallvane::budgets {

namespace {

// Indexed by calendar month minus one, so January is entry 0.
constexpr std::array<std::string_view, 12> kBudgetAlertMonthNames = {
    "januari", "februari", "maart",     "april",   "mei",      "juni",
    "juli",    "augustus", "september", "oktober", "november", "december"};

// "juni 2025": the calendar month and year that period `period` of
// `fiscal_year` ends in; "? <fiscal year>" for a period outside 1..12.
std::string budget_alert_month_and_year(std::int32_t fiscal_year, std::uint8_t period,
                                        std::uint32_t start_month) {
  if (period >= 1 && period <= 12) {
    // Month and year both come from the period's last day, so the year can differ from the fiscal
    // year. For period 10 of 2025 in a year from April, the last day lies in January 2026: entry 0
    // and 2026 give "januari 2026".
    if (const auto days = journal::fiscal_period_days(fiscal_year, period, start_month)) {
      return std::string(kBudgetAlertMonthNames[days->last_day.month() - 1]) + " " +
             std::to_string(days->last_day.year());
    }
  }
  return "? " + std::to_string(fiscal_year);
}

// Byte length of the first `count` code points of UTF-8 text (all of it when shorter).
std::size_t budget_alert_prefix_bytes(std::string_view text, std::size_t count) {
  // Each round steps over one lead byte and then over its continuation bytes (10xxxxxx), so the
  // cut never falls inside a character. For "café" and a count of 4 the result is 5, as the é
  // takes two bytes.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::size_t budget_alert_code_points(std::string_view text) {
  // Counts the bytes that are not continuation bytes, which is one per code point in valid UTF-8.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void budget_alert_pad_left_aligned(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Width is counted in code points, because counting bytes would pad accented text too little.
  // Text already at or over the width is kept whole.
  for (std::size_t n = budget_alert_code_points(text); n < width; ++n) out += ' ';
}

void budget_alert_pad_right_aligned(std::string& out, std::string_view text, std::size_t width) {
  for (std::size_t n = budget_alert_code_points(text); n < width; ++n) out += ' ';
  out += text;
}

std::string budget_alert_two_decimals(const core::Decimal& value) {
  // Only adds decimals: 12.5 becomes "12.50", and a value with two or more keeps them all. If
  // rescaling fails the value is printed as it is.
  if (value.scale() >= 2) return value.to_string();
  return value.rescale(2).value_or(value).to_string();
}

storage::DomainError budget_alert_out_of_range(std::string_view account_id) {
  return storage::DomainError::validation("error.budget.amount_out_of_range|account_id=" +
                                          std::string(account_id));
}

}  // namespace

std::uint8_t budget_alert_default_period(storage::Connection& conn, std::string_view company,
                                         core::Date today) {
  return journal::fiscal_period_for(today, journal::fiscal_year_start_month(conn, company))
      .period_number;
}

core::Decimal budget_alert_threshold(storage::Connection& conn, std::string_view company) {
  const std::string text = storage::setting_get(conn, company, "budget_alert_threshold_pct", "100");
  return core::Decimal::parse(text).value_or(core::Decimal::from_int(100));
}

storage::Result<std::vector<BudgetOverrun>> compute_budget_overruns(storage::Connection& conn,
                                                                    const core::Decimal& threshold,
                                                                    std::string_view company,
                                                                    std::int32_t year,
                                                                    std::uint8_t through_month) {
  // Keeps the loop below between one and twelve months, so it cannot index past the twelfth.
  const std::size_t limit = std::clamp<std::size_t>(through_month, 1, 12);
  auto report = budget_variance(conn, company, year, std::nullopt);
  if (!report) return std::unexpected(std::move(report.error()));
  const core::Decimal hundred = core::Decimal::from_int(100);
  std::vector<BudgetOverrun> overruns;
  for (const VarianceItem& item : report->items) {
    core::Decimal budget;
    core::Decimal actual;
    for (std::size_t m = 0; m < limit; ++m) {
      // An overflow in one account refuses the whole computation and names that account, rather
      // than leaving it out of the list unnoticed.
      auto b = budget.checked_add(item.months[m].budget);
      auto a = actual.checked_add(item.months[m].actual);
      if (!b || !a) return storage::fail(budget_alert_out_of_range(item.account_id));
      budget = *b;
      actual = *a;
    }
    // Guards the division below. An account with actuals but a zero or negative budget is
    // therefore never listed.
    if (!budget.is_positive()) continue;
    // Multiplied before dividing: 1260 spent of 1200 gives 126000 / 1200 = 105 percent.
    auto scaled = actual.checked_mul(hundred);
    auto pct = scaled ? scaled->checked_div(budget) : std::nullopt;
    if (!pct) return storage::fail(budget_alert_out_of_range(item.account_id));
    // Compares the unrounded percentage, so 99.96 stays below a threshold of 100 although it would
    // be shown as 100.0. Reaching the threshold exactly counts as an overrun.
    if (*pct < threshold) continue;
    overruns.push_back(BudgetOverrun{item.account_id, item.description, budget.round_dp(2),
                                     actual.round_dp(2), pct->round_dp(1)});
  }
  // Sorts on the rounded percentage: 104.96 and 105.04 both count as 105.0 and keep the order of
  // the report, which is why the sort must be stable.
  std::ranges::stable_sort(overruns, [](const BudgetOverrun& a, const BudgetOverrun& b) {
    return a.pct_used > b.pct_used;
  });
  return overruns;
}

BudgetAlertMail format_budget_alert_mail(std::int32_t year, std::uint8_t through_month,
                                         const std::vector<BudgetOverrun>& overruns,
                                         std::uint32_t start_month) {
  const std::string month = budget_alert_month_and_year(year, through_month, start_month);
  BudgetAlertMail mail;
  mail.subject = "Tallvane - Budget-overschrijding t/m " + month;
  mail.body = "Beste,\n\nHieronder staan de rekeningen die YTD t/m " + month +
              " over de ingestelde budget-drempel zijn:\n\n";
  for (const BudgetOverrun& o : overruns) {
    std::string& out = mail.body;
    out += "  ";
    budget_alert_pad_left_aligned(out, o.account_id, 8);
    out += "  ";
    // Cut to 40 code points and then padded to 40, so a long description cannot push the figures
    // after it out of line.
    budget_alert_pad_left_aligned(
        out,
        std::string_view(o.description).substr(0, budget_alert_prefix_bytes(o.description, 40)),
        40);
    out += "  ";
    out += o.pct_used.to_string();
    out += "% gebruikt  (begroot \u20ac ";
    budget_alert_pad_right_aligned(out, budget_alert_two_decimals(o.budget), 10);
    out += ", werkelijk \u20ac ";
    budget_alert_pad_right_aligned(out, budget_alert_two_decimals(o.actual), 10);
    out += ")\n";
  }
  mail.body +=
      "\n\nBekijk de volledige variantie-tabel op /budget.html in je Tallvane-installatie.\n";
  return mail;
}

storage::Result<BudgetAlertOutcome> run_budget_alert(storage::Pool& pool, std::string_view company,
                                                     std::int32_t year, std::uint8_t through_month,
                                                     const std::optional<std::string>& to) {
  // The alert's figures are sent only when their reads met no long write.
  mailbox::FiguresMail figures(pool, company);
  BudgetAlertOutcome outcome;
  // Declared outside the block because the mail text needs it after the connection has been
  // released.
  std::uint32_t start_month = 1;
  {
    // The connection goes back to the pool before the SMTP exchange.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const core::Decimal threshold = budget_alert_threshold(**conn, company);
    start_month = journal::fiscal_year_start_month(**conn, company);
    auto overruns = compute_budget_overruns(**conn, threshold, company, year, through_month);
    if (!overruns) {
      // A failed computation is judged too, and a failure from settle takes precedence over the
      // computation's own error.
      if (auto judged = figures.settle(); !judged)
        return std::unexpected(std::move(judged.error()));
      return std::unexpected(std::move(overruns.error()));
    }
    outcome.overruns = std::move(*overruns);
  }
  // Nothing to report is a figure too: judged as a sent alert is.
  if (outcome.overruns.empty()) {
    if (auto judged = figures.settle(); !judged) return std::unexpected(std::move(judged.error()));
    return outcome;
  }
  // The recipient is installation-wide: company `default`'s row alone, so a
  // company's own row never redirects the installation's alerts.
  std::string recipient =
      to && !to->empty()
          ? *to
          : storage::company_setting_get(pool, storage::kDefaultCompany, "notification_email", "");
  // Reached only when there are overruns, so an installation without an address gets this error
  // only when there is something to report.
  if (recipient.empty()) {
    return storage::fail(storage::DomainError::validation("error.notification_email_missing"));
  }
  const BudgetAlertMail text =
      format_budget_alert_mail(year, through_month, outcome.overruns, start_month);
  mailbox::OutgoingMail mail;
  mail.to = recipient;
  mail.subject = text.subject;
  mail.body = text.body;
  if (auto sent = figures.send(mail); !sent) {
    // A long write keeps its own error, so the caller can tell it from a mail that could not be
    // delivered.
    if (sent.error().long_write) return storage::fail(std::move(*sent.error().long_write));
    return storage::fail(storage::DomainError::storage("email failed: " + sent.error().text));
  }
  // Set only after the send succeeded; an outcome without it means that no mail went out.
  outcome.sent_to = std::move(recipient);
  return outcome;
}

}  // namespace tallvane::budgets
