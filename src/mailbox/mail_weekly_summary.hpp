// The weekly summary mail: how a company's previous Monday-to-Sunday week
// went (bookings, mailbox receipts, profit and loss), sent on request and by
// the hourly sweep on the company's chosen weekday. Recipients, the switch,
// the weekday and the last-sent marker are the company's own settings only.
// Thread-safety: stateless; each send reads afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "mailbox/figures_mail.hpp"
#include "mailbox/mail_monthly_pl.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

struct WeeklySummary {
  std::string company_id;
  std::int64_t booking_count = 0;
  core::Decimal total_debit;
  std::int64_t received = 0;
  std::int64_t pending = 0;
  core::Decimal revenue;
  core::Decimal costs;
  core::Decimal result;
  core::Date week_start;
  core::Date week_end;
};

struct WeekBounds {
  core::Date start;  // Monday
  core::Date end;    // Sunday
};

// The Monday-to-Sunday week before the week that contains `today`.
WeekBounds previous_week(const core::Date& today);

MailText weekly_summary_body(std::string_view company_name, const WeeklySummary& summary);

struct BuiltWeeklySummary {
  WeeklySummary summary;
  std::string company_name;
  MailText text;
};

// Figures, name and text for the company and the day of the send; a failing
// mailbox or profit-and-loss query gives "Storage error: {}". Messages count
// by their UTC instant within the week's local days on `clock`.
std::expected<BuiltWeeklySummary, std::string> build_weekly_summary(storage::Pool& pool,
                                                                    std::string_view company_id,
                                                                    const core::Date& today,
                                                                    const core::Clock& clock);

// Recipient rule (`to`, the company's own `weekly_summary_recipient`, its own
// `accountant_email`, else "error.weekly_summary.no_recipient"), build, send,
// and record `weekly_summary_last_sent_at` (UTC, RFC 3339) after a successful
// send, through FiguresMail: reads that met a long write of the company send
// and record nothing and give that write's refusal. The address used, or the
// failure.
std::expected<std::string, MailFailure> send_weekly_summary_mail(storage::Pool& pool,
                                                                 std::string_view company_id,
                                                                 const core::Date& today,
                                                                 std::optional<std::string_view> to,
                                                                 const core::Clock& clock);

// The server's local calendar date by `clock`.
core::Date local_today(const core::Clock& clock);

// One run of the sweep: every company whose own `weekly_summary_enabled` is
// "true", whose own `weekly_summary_day` is today's weekday and whose own
// marker is not younger than 23 hours is sent its summary. Scenario copies
// are skipped. Nothing runs while company `default` has no `smtp_host`. A
// company whose long write runs, or whose summary's reads meet one, is left
// for the next pass. Logs every outcome; never fails.
void send_due_weekly_summaries(storage::Pool& pool, const core::Clock& clock);

// "monday".."sunday" after lower-casing give 0..6; anything else Monday (0).
unsigned weekly_summary_weekday(std::string_view value);

}  // namespace tallvane::mailbox
