/*
 * Gathers one company's figures over the Monday-to-Sunday week before today, sets them in a Dutch
 * plain-text mail and sends it, on request or from the sweep over the companies. The sweep picks
 * the companies that are due and hands each to send_weekly_summary_mail, which finds the
 * recipient, builds the summary and sends it through FiguresMail. Both paths share the marker
 * weekly_summary_last_sent_at: it is recorded after a successful send, and the sweep settles an
 * owed marker before it reads the last one. Booking figures go by calendar date, mailbox receipts
 * by UTC instant.
 */
#include "mailbox/mail_weekly_summary.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "core/decimal_sum.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "mailbox/figures_mail.hpp"
#include "mailbox/mail_sender.hpp"
#include "mailbox/sent_marker.hpp"
#include "mailbox/smtp_config.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

namespace {

// A booking without a journal gets a NULL journal_type from the LEFT JOIN. The IS NULL test keeps
// it, because in SQL NULL <> 'Opening' is not true and would drop the row.
constexpr std::string_view kWeeklyBookingCountQuery =
    "SELECT COUNT(DISTINCT t.id) FROM transactions t LEFT JOIN journals j "
    "ON j.company_id = t.company_id AND j.id = t.journal_id WHERE t.company_id = ?1 "
    "AND t.date >= ?2 AND t.date <= ?3 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')";
// Gives one amount per debit line instead of a SUM, so that the adding is done on decimals in
// build_weekly_summary and not in the database's floating point. The base amount goes before the
// line's own amount when it is set.
constexpr std::string_view kWeeklyDebitQuery =
    "SELECT COALESCE(tl.base_amount, tl.amount) FROM transactions t JOIN transaction_lines tl "
    "ON tl.company_id = t.company_id AND tl.transaction_id = t.id LEFT JOIN journals j "
    "ON j.company_id = t.company_id AND j.id = t.journal_id WHERE t.company_id = ?1 "
    "AND t.date >= ?2 AND t.date <= ?3 AND tl.debit_credit = 'Debit' "
    "AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')";
// Only the received count is bound to the week, with ?3 as an exclusive end. The pending count
// takes every waiting message of the company, however old.
constexpr std::string_view kWeeklyMailboxQuery =
    "SELECT (SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND received_at >= ?2 "
    "AND received_at < ?3) AS received, (SELECT COUNT(*) FROM mailbox_messages "
    "WHERE company_id = ?1 AND status = 'pending') AS pending";
constexpr std::string_view kWeeklyPlQuery =
    "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 "
    "AND la.account_type = 'ProfitLoss' AND (j.journal_type IS NULL OR j.journal_type <> "
    "'Opening')";

// Cuts by position, so it relies on the fixed-width form: 2025-06-09 gives 09-06.
std::string weekly_day_month(const core::Date& d) {
  std::string s = d.to_string();  // %Y-%m-%d
  return s.substr(8, 2) + "-" + s.substr(5, 2);
}

std::string weekly_day_month_year(const core::Date& d) {
  return weekly_day_month(d) + "-" + d.to_string().substr(0, 4);
}

// An amount that cannot be parsed counts as a default Decimal, so one bad line does not stop the
// summary.
core::Decimal read_weekly_amount_text(const std::string& text) {
  auto parsed = core::Decimal::parse(core::trim(text));
  return parsed ? *parsed : core::Decimal();
}

// A column that holds anything but an integer, NULL included, counts as 0.
std::int64_t weekly_count_column(const storage::Row& row, std::size_t i) {
  const storage::Value& v = row.at(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return 0;
}

// The instant local midnight begins `day` on the server's clock, in the UTC
// form received_at is stored in. The offset is read at the instant itself, so
// a week that crosses a daylight-saving change still starts at local 00:00.
std::string weekly_local_midnight_utc(const core::Date& day, const core::Clock& clock) {
  // Midnight is first read as if it were UTC, only to have an instant at which to ask for the
  // offset; the offset found there gives a nearer instant, and the offset is asked again at that
  // one. Where a zone goes from +10 to +11 at 02:00 that day, the guess 00:00Z lies after the
  // change and gives +11, so 13:00Z the day before; there the offset is still +10, and the answer
  // becomes 14:00Z.
  const core::CivilTime midnight{day, 0, 0, 0, 0};
  const core::Timestamp guess = core::Timestamp::from_civil(midnight).value_or(core::Timestamp());
  const core::Timestamp first =
      core::Timestamp::from_civil(midnight, clock.local_offset(guess)).value_or(guess);
  return core::Timestamp::from_civil(midnight, clock.local_offset(first))
      .value_or(first)
      .to_rfc3339();
}

// Later sends change only the value of the row the first one made.
SentMarkerPlace weekly_summary_marker(std::string_view company_id) {
  return {std::string(company_id), "weekly_summary_last_sent_at",
          "Last weekly summary send (ISO timestamp)", true};
}

}  // namespace

WeekBounds previous_week(const core::Date& today) {
  // Weekday counts from Monday as 0, so d + 7 days back is the Monday of the week before.
  // Wednesday 18 June 2025 has d = 2: nine days back is Monday 9 June, and six days on is Sunday
  // 15 June.
  const std::int64_t d = today.weekday();
  const core::Date start = today.add_days(-(d + 7)).value_or(today);
  return {start, start.add_days(6).value_or(start)};
}

MailText weekly_summary_body(std::string_view company_name, const WeeklySummary& s) {
  const std::string name(company_name);
  MailText text;
  // The year stands only at the end date: 09-06 t/m 15-06-2025.
  text.subject = "Weekoverzicht " + weekly_day_month(s.week_start) + " t/m " +
                 weekly_day_month_year(s.week_end) + " \u2014 " + name;
  std::string& b = text.body;
  b += "Beste,\n\n";
  b += "Kort weekoverzicht voor " + name + " (" + weekly_day_month_year(s.week_start) + " t/m " +
       weekly_day_month_year(s.week_end) + "):\n\n";
  b += "BOEKINGEN\n---------\n";
  b += "  Aantal boekingen        : " + std::to_string(s.booking_count) + "\n";
  b += "  Totaal debet            : \u20ac " + format_dutch_amount(s.total_debit) + "\n\n";
  b += "MAILBOX (BONNEN)\n----------------\n";
  b += "  Ontvangen deze week     : " + std::to_string(s.received) + "\n";
  b += "  Wachtend op verwerking  : " + std::to_string(s.pending) + "\n\n";
  b += "WINST & VERLIES (week)\n----------------------\n";
  b += "  Opbrengsten             : \u20ac " + format_dutch_amount(s.revenue) + "\n";
  b += "  Kosten                  : \u20ac " + format_dutch_amount(s.costs) + "\n";
  // A result of exactly zero is labelled as profit. The amount keeps its sign, so a loss is passed
  // on as a negative number.
  b += std::string("  ") +
       (s.result.is_negative() ? "Resultaat (verlies)     :" : "Resultaat (winst)       :") +
       " \u20ac " + format_dutch_amount(s.result) + "\n\n";
  b += "Automatisch verzonden door Tallvane.\n";
  return text;
}

std::expected<BuiltWeeklySummary, std::string> build_weekly_summary(storage::Pool& pool,
                                                                    std::string_view company_id,
                                                                    const core::Date& today,
                                                                    const core::Clock& clock) {
  const WeekBounds week = previous_week(today);
  BuiltWeeklySummary built;
  // A company without a stored name appears in the mail under its id.
  built.company_name = storage::company_setting_get(pool, company_id, "company_name", company_id);
  WeeklySummary& s = built.summary;
  s.company_id = std::string(company_id);
  s.week_start = week.start;
  s.week_end = week.end;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  // Shared by the three queries on booking dates, whose range includes both Monday and Sunday.
  const std::vector<storage::Value> params = {std::string(company_id), week.start.to_string(),
                                              week.end.to_string()};
  // A failing booking or debit query does not stop the mail: its figure keeps the default. The
  // mailbox and profit-and-loss queries further down end the build with an error.
  if (auto row = (*conn)->query_one(kWeeklyBookingCountQuery, params); row && *row) {
    s.booking_count = weekly_count_column(**row, 0);
  }
  if (auto rows = (*conn)->query(kWeeklyDebitQuery, params)) {
    std::vector<std::string> texts;
    for (const storage::Row& r : *rows) texts.push_back(r.text(0).value_or(""));
    s.total_debit = core::sum_decimal_texts(std::move(texts)).value_or(core::Decimal());
  }
  // Messages are counted by instant: from local Monday 00:00 up to (not
  // including) the local Monday 00:00 after the week.
  const std::vector<storage::Value> mailbox_params = {
      std::string(company_id), weekly_local_midnight_utc(week.start, clock),
      weekly_local_midnight_utc(week.end.add_days(1).value_or(week.end), clock)};
  auto mailbox = (*conn)->query_one(kWeeklyMailboxQuery, mailbox_params);
  if (!mailbox) return std::unexpected(mailbox.error().display());
  if (*mailbox) {
    s.received = weekly_count_column(**mailbox, 0);
    s.pending = weekly_count_column(**mailbox, 1);
  }
  auto pl = (*conn)->query(kWeeklyPlQuery, params);
  if (!pl) return std::unexpected(pl.error().display());
  for (const storage::Row& r : *pl) {
    const std::string side = r.text(0).value_or("");
    const core::Decimal amount = read_weekly_amount_text(r.text(1).value_or(""));
    // The side of the line decides, not the kind of account: a revenue of 1000.00 with a
    // correction of 150.00 on the debit side shows as revenue 1000.00 and costs 150.00, and the
    // result is 850.00 either way.
    if (side == "Credit") s.revenue = s.revenue + amount;
    if (side == "Debit") s.costs = s.costs + amount;
  }
  s.result = s.revenue - s.costs;
  built.text = weekly_summary_body(built.company_name, s);
  return built;
}

std::expected<std::string, MailFailure> send_weekly_summary_mail(storage::Pool& pool,
                                                                 std::string_view company_id,
                                                                 const core::Date& today,
                                                                 std::optional<std::string_view> to,
                                                                 const core::Clock& clock) {
  // Every read for the mail, its recipient and name too, is of the figures it carries.
  FiguresMail figures(pool, company_id);
  std::string recipient;
  // An empty address given by the caller counts as none given, so the company's own settings are
  // tried next.
  if (to && !to->empty()) recipient = std::string(*to);
  if (recipient.empty())
    recipient = storage::company_setting_get(pool, company_id, "weekly_summary_recipient", "");
  if (recipient.empty())
    recipient = storage::company_setting_get(pool, company_id, "accountant_email", "");
  if (recipient.empty()) {
    return std::unexpected(figures.failure("error.weekly_summary.no_recipient"));
  }

  auto built = build_weekly_summary(pool, company_id, today, clock);
  if (!built) return std::unexpected(figures.failure(std::move(built.error())));
  OutgoingMail mail;
  mail.to = recipient;
  mail.subject = std::move(built->text.subject);
  mail.body = std::move(built->text.body);
  // Returning here skips the marker, so a failed send leaves the company due for a later pass of
  // the sweep.
  if (auto sent = figures.send(mail); !sent) return std::unexpected(std::move(sent.error()));
  // The send counts even when the marker cannot be written (a company id
  // that names no company is refused by the settings trigger); one a long
  // write refuses is kept for the pass after it.
  (void)record_sent_marker(pool, weekly_summary_marker(company_id), clock.now().to_rfc3339());
  return recipient;
}

core::Date local_today(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  // The offset turns the UTC instant into the server's day: 23:30Z with an offset of +2 hours is
  // already the next date.
  return now.to_civil(clock.local_offset(now)).date;
}

unsigned weekly_summary_weekday(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The index is compared with Date::weekday() in the sweep, so the order must stay Monday first.
  // The value is not trimmed: "friday" with a space before it matches nothing and falls back to
  // Monday.
  static constexpr std::string_view kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  for (unsigned i = 0; i < 7; ++i) {
    if (lower == kDays[i]) return i;
  }
  return 0;
}

void send_due_weekly_summaries(storage::Pool& pool, const core::Clock& clock) {
  auto& log = core::log::get("tallvane::mailbox");
  if (storage::setting_get(pool, storage::kDefaultCompany, "smtp_host", "").empty()) return;
  std::vector<std::string> companies;
  {
    // Held only while the ids are copied out, so it is back in the pool before the loop, where
    // each summary acquires a connection of its own.
    auto conn = pool.acquire();
    if (!conn) {
      log.warn("weekly_summary_loop: failed to list companies: {}", conn.error().display());
      return;
    }
    // Scenario copies are what-if books: nobody is mailed about them.
    auto rows = (*conn)->query("SELECT id FROM companies WHERE COALESCE(is_scenario, 0) = 0");
    if (!rows) {
      log.warn("weekly_summary_loop: failed to list companies: {}", rows.error().display());
      return;
    }
    for (const storage::Row& r : *rows) companies.push_back(r.text(0).value_or(""));
  }
  // Taken once for the whole pass, so a pass that runs over midnight still judges every company by
  // the same day and week.
  const core::Date today = local_today(clock);
  const unsigned weekday = today.weekday();
  for (const std::string& company : companies) {
    if (storage::company_setting_get(pool, company, "weekly_summary_enabled", "false") != "true")
      continue;
    if (weekly_summary_weekday(storage::company_setting_get(pool, company, "weekly_summary_day",
                                                            "monday")) != weekday) {
      continue;
    }
    // A summary sent while a long write of the company began: its marker
    // first, so it is not mailed again.
    if (settle_owed_sent_marker(pool, weekly_summary_marker(company)) == OwedSentMarker::Waiting) {
      log.info(
          "weekly_summary_loop: company={} left for the next pass: the marker of its last "
          "mail waits for a long write",
          company);
      continue;
    }
    // Must be read after the settling above, so that a marker settled in this pass already counts.
    // A summary sent on request writes the same marker and so also holds back the sweep.
    const std::string last =
        storage::company_setting_get(pool, company, "weekly_summary_last_sent_at", "");
    if (!last.empty()) {
      // A marker that is not a valid timestamp is passed over, and the company counts as not yet
      // mailed.
      if (auto at = core::Timestamp::parse_rfc3339(last)) {
        // Younger than 23 hours (also a marker in the future): not yet.
        if (core::millis_between(*at, clock.now()) < 23LL * 3600 * 1000) {
          continue;
        }
      }
    }
    // Its marker would be refused while a long write of the company runs
    // (every pass would mail again), and its figures would hold part of the
    // write: the summary waits for the write's end.
    if (storage::long_write_running(pool, company)) {
      log.info("weekly_summary_loop: company={} left for the next pass: a long write runs",
               company);
      continue;
    }
    // No address is given, so the recipient comes from the company's settings. A failure is logged
    // and the loop goes on with the next company.
    auto sent = send_weekly_summary_mail(pool, company, today, std::nullopt, clock);
    if (sent) {
      log.info("weekly_summary_loop: company={} sent to {}", company, *sent);
    } else if (sent.error().long_write) {
      // A write that began meanwhile: nothing sent, nothing marked.
      log.info(
          "weekly_summary_loop: company={} left for the next pass: its figures met a long "
          "write ({})",
          company, sent.error().text);
    } else {
      log.warn("weekly_summary_loop: company={} send failed: {}", company, sent.error().text);
    }
  }
}

}  // namespace tallvane::mailbox
