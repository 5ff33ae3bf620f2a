#include "mailbox/mail_vat_deadline.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "mailbox/mail_sender.hpp"
#include "mailbox/mail_settings.hpp"
#include "mailbox/sent_marker.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

namespace {

// "%d-%m-%Y", as the Dutch text writes a date.
std::string vat_deadline_day_month_year(const core::Date& d) {
  return fmt::format("{:02}-{:02}-{:04}", d.day(), d.month(), d.year());
}

}  // namespace

std::optional<VatReturnQuarter> vat_return_quarter_due(const core::Date& today) {
  const unsigned current = (today.month() - 1) / 3 + 1;
  const bool first_month_of_quarter = (today.month() - 1) % 3 == 0;
  VatReturnQuarter q;
  if (!first_month_of_quarter) {
    q.year = today.year();
    q.quarter = current;
  } else if (current == 1) {
    q.year = today.year() - 1;
    q.quarter = 4;
  } else {
    q.year = today.year();
    q.quarter = current - 1;
  }
  // The return is due at the end of the month after the quarter.
  const unsigned due_month = q.quarter * 3 + 1;
  const std::int32_t due_year = due_month > 12 ? q.year + 1 : q.year;
  auto first = core::Date::from_ymd(due_year, due_month > 12 ? due_month - 12 : due_month, 1);
  if (!first) return std::nullopt;
  q.deadline = first->last_of_month();
  return q;
}

std::optional<VatReturnMonth> vat_return_month_due(const core::Date& today) {
  // Last month's return, due at the end of this one.
  const auto last_month = today.first_of_month().add_months(-1);
  if (!last_month) return std::nullopt;
  return VatReturnMonth{last_month->year(), last_month->month(), today.last_of_month()};
}

std::string vat_deadline_marker_key(const VatReturnQuarter& quarter) {
  return fmt::format("ob_deadline_notified_{}_Q{}", quarter.year, quarter.quarter);
}

std::string vat_deadline_marker_key(const VatReturnMonth& month) {
  return fmt::format("ob_deadline_notified_{}_M{}", month.year, month.month);
}

namespace {

// The reminder of the return `name` ("Q2 2025", "juni 2025").
MailText vat_deadline_text(const std::string& name, const core::Date& deadline,
                           std::int64_t days_left) {
  MailText text;
  text.subject = "Tallvane - OB-aangifte deadline " + name;
  text.body = fmt::format(
      "De deadline voor de OB-aangifte {} is over {} dagen ({}).\n\nLog in om de aangifte "
      "te controleren.",
      name, days_left, vat_deadline_day_month_year(deadline));
  return text;
}

// One return whose deadline comes next.
struct DueVatReturn {
  std::string name;
  std::string marker;
  core::Date deadline;
};

// Reminds of `due` once, inside the window before its deadline.
VatReminderOutcome remind_of_vat_return(storage::Pool& pool, const std::string& recipient,
                                        const core::Date& today, const DueVatReturn& due) {
  auto& log = core::log::get("tallvane::mailbox");
  const std::int64_t days_left = core::days_between(today, due.deadline);
  if (days_left > kVatReminderWindowDays) return VatReminderOutcome::NotYet;

  const SentMarkerPlace place{std::string(storage::kDefaultCompany), due.marker,
                              "Auto-set by notification", false};
  // A reminder sent while a long write of the company began: its marker
  // first, so it is not mailed again.
  if (settle_owed_sent_marker(pool, place) == OwedSentMarker::Waiting) {
    log.info("OB deadline reminder left for the next pass: its marker waits for a long write");
    return VatReminderOutcome::Deferred;
  }
  if (storage::company_setting_get(pool, storage::kDefaultCompany, due.marker, "false") == "true") {
    return VatReminderOutcome::AlreadySent;
  }

  // While a long write of the company runs the marker would be refused, and
  // every pass would mail again: the reminder waits for the write's end.
  if (storage::long_write_running(pool, storage::kDefaultCompany)) {
    log.info("OB deadline reminder left for the next pass: a long write of the company runs");
    return VatReminderOutcome::Deferred;
  }

  MailText text = vat_deadline_text(due.name, due.deadline, days_left);
  OutgoingMail mail;
  mail.to = recipient;
  mail.subject = std::move(text.subject);
  mail.body = std::move(text.body);
  if (auto sent = send_installation_mail(pool, mail); !sent) {
    log.error("Failed to send OB deadline email: {}", sent.error());
    return VatReminderOutcome::SendFailed;
  }
  log.info("OB deadline reminder sent to {}", recipient);
  // A marker that cannot be written only means the next pass reminds again;
  // one a long write refuses is kept for the pass after it.
  (void)record_sent_marker(pool, place, "true");
  return VatReminderOutcome::Sent;
}

std::string vat_quarter_name(const VatReturnQuarter& quarter) {
  return fmt::format("Q{} {}", quarter.quarter, quarter.year);
}

std::string vat_month_name(const VatReturnMonth& month) {
  return fmt::format("{} {}", dutch_month_name(month.month), month.year);
}

// Of two reminders' outcomes the one the pass reports: a failure first,
// then a wait, a sent mail, one sent before, and nothing due last.
int vat_outcome_rank(VatReminderOutcome outcome) {
  switch (outcome) {
    case VatReminderOutcome::SendFailed:
      return 0;
    case VatReminderOutcome::Deferred:
      return 1;
    case VatReminderOutcome::Sent:
      return 2;
    case VatReminderOutcome::AlreadySent:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

MailText vat_deadline_reminder_text(const VatReturnQuarter& quarter, std::int64_t days_left) {
  return vat_deadline_text(vat_quarter_name(quarter), quarter.deadline, days_left);
}

MailText vat_deadline_reminder_text(const VatReturnMonth& month, std::int64_t days_left) {
  return vat_deadline_text(vat_month_name(month), month.deadline, days_left);
}

VatReminderOutcome send_due_vat_deadline_reminder(storage::Pool& pool, const core::Clock& clock,
                                                  const VatReminderRhythms& rhythms) {
  const std::string recipient =
      storage::company_setting_get(pool, storage::kDefaultCompany, "notification_email", "");
  if (recipient.empty()) return VatReminderOutcome::NoRecipient;
  if (storage::company_setting_get(pool, storage::kDefaultCompany, "smtp_host", "").empty()) {
    return VatReminderOutcome::NoMailServer;
  }

  const core::Date today = clock.local_today();
  std::vector<DueVatReturn> due;
  if (rhythms.quarterly) {
    if (auto quarter = vat_return_quarter_due(today)) {
      due.push_back(
          {vat_quarter_name(*quarter), vat_deadline_marker_key(*quarter), quarter->deadline});
    }
  }
  if (rhythms.monthly) {
    if (auto month = vat_return_month_due(today)) {
      due.push_back({vat_month_name(*month), vat_deadline_marker_key(*month), month->deadline});
    }
  }
  VatReminderOutcome outcome = VatReminderOutcome::NotYet;
  for (const DueVatReturn& one : due) {
    const VatReminderOutcome done = remind_of_vat_return(pool, recipient, today, one);
    if (vat_outcome_rank(done) < vat_outcome_rank(outcome)) outcome = done;
  }
  return outcome;
}

}  // namespace tallvane::mailbox
