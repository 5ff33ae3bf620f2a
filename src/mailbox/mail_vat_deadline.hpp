// The VAT-return deadline reminder: in the 30 days before a quarter's return
// deadline the installation's `notification_email` gets one plain-text mail,
// once per quarter, and when a company files monthly one per month as well.
// Everything read and written here belongs to company `default`: the
// recipient, the SMTP host and the per-period marker
// "ob_deadline_notified_{year}_Q{quarter}" or "..._M{month}", which is written
// only after a send succeeded so that a failed send is tried again on the
// next pass.
// Thread-safety: stateless; each pass reads afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/date.hpp"
#include "mailbox/mail_monthly_pl.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

// A calendar quarter and the last day to file its return.
struct VatReturnQuarter {
  std::int32_t year = 0;
  unsigned quarter = 0;  // 1..4
  core::Date deadline;

  friend bool operator==(const VatReturnQuarter&, const VatReturnQuarter&) = default;
};

// The quarter whose deadline is the first on or after `today`: in the first
// month of a calendar quarter the previous quarter (in January the fourth of
// the year before), else the current one. Q1 is due 30 April, Q2 31 July, Q3
// 31 October, Q4 31 January of the next year. nullopt only at the ends of
// the calendar's range.
std::optional<VatReturnQuarter> vat_return_quarter_due(const core::Date& today);

// A calendar month, the return period of a monthly filer, and the last day
// to file its return: the end of the month after it.
struct VatReturnMonth {
  std::int32_t year = 0;
  unsigned month = 0;  // 1..12
  core::Date deadline;

  friend bool operator==(const VatReturnMonth&, const VatReturnMonth&) = default;
};

// The month whose deadline is the first on or after `today`: last month,
// due at the end of this one (in January December of the year before).
// nullopt only at the start of the calendar's range.
std::optional<VatReturnMonth> vat_return_month_due(const core::Date& today);

// "ob_deadline_notified_{year}_Q{quarter}", "ob_deadline_notified_{year}_M{month}".
std::string vat_deadline_marker_key(const VatReturnQuarter& quarter);
std::string vat_deadline_marker_key(const VatReturnMonth& month);

// Subject and body of the reminder with `days_left` until the deadline; a
// month is named by its Dutch name and year ("juni 2025").
MailText vat_deadline_reminder_text(const VatReturnQuarter& quarter, std::int64_t days_left);
MailText vat_deadline_reminder_text(const VatReturnMonth& month, std::int64_t days_left);

// Which returns the companies of the installation file, so which deadlines
// the reminder names: the quarters', the months' or both.
struct VatReminderRhythms {
  bool quarterly = true;
  bool monthly = false;
};

inline constexpr std::int64_t kVatReminderWindowDays = 30;

// What one pass did.
enum class VatReminderOutcome : std::uint8_t {
  NoRecipient,   // `notification_email` is empty
  NoMailServer,  // `smtp_host` is empty
  NotYet,        // the next deadline is more than 30 days away
  AlreadySent,   // the quarter's marker is "true"
  SendFailed,    // logged at error level; no marker, so the next pass retries
  Deferred,      // a long write of the company runs: nothing sent, the next pass tries
  Sent,          // logged at info level and the marker written
};

// One pass of the reminder loop, today being the local date of `clock`: the
// due quarter's reminder for quarterly filers, the due month's for monthly
// ones, each once under its own marker. With two reminders the pass reports
// a failure before a wait, a sent mail, one sent before and nothing due.
// Never fails towards its caller.
VatReminderOutcome send_due_vat_deadline_reminder(storage::Pool& pool, const core::Clock& clock,
                                                  const VatReminderRhythms& rhythms);

}  // namespace tallvane::mailbox
