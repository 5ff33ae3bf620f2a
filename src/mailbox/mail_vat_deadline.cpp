#include "mailbox/mail_vat_deadline.hpp"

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

std::string vat_deadline_marker_key(const VatReturnQuarter& quarter) {
  return fmt::format("ob_deadline_notified_{}_Q{}", quarter.year, quarter.quarter);
}

MailText vat_deadline_reminder_text(const VatReturnQuarter& quarter, std::int64_t days_left) {
  MailText text;
  text.subject =
      fmt::format("Tallvane - OB-aangifte deadline Q{} {}", quarter.quarter, quarter.year);
  text.body = fmt::format(
      "De deadline voor de OB-aangifte Q{} {} is over {} dagen ({}).\n\nLog in om de aangifte "
      "te controleren.",
      quarter.quarter, quarter.year, days_left, vat_deadline_day_month_year(quarter.deadline));
  return text;
}

VatReminderOutcome send_due_vat_deadline_reminder(storage::Pool& pool, const core::Clock& clock) {
  auto& log = core::log::get("tallvane::mailbox");
  const std::string recipient =
      storage::company_setting_get(pool, storage::kDefaultCompany, "notification_email", "");
  if (recipient.empty()) return VatReminderOutcome::NoRecipient;
  if (storage::company_setting_get(pool, storage::kDefaultCompany, "smtp_host", "").empty()) {
    return VatReminderOutcome::NoMailServer;
  }

  const core::Date today = clock.local_today();
  const auto quarter = vat_return_quarter_due(today);
  if (!quarter) return VatReminderOutcome::NotYet;
  const std::int64_t days_left = core::days_between(today, quarter->deadline);
  if (days_left > kVatReminderWindowDays) return VatReminderOutcome::NotYet;

  const std::string marker = vat_deadline_marker_key(*quarter);
  const SentMarkerPlace place{std::string(storage::kDefaultCompany), marker,
                              "Auto-set by notification", false};
  // A reminder sent while a long write of the company began: its marker
  // first, so it is not mailed again.
  if (settle_owed_sent_marker(pool, place) == OwedSentMarker::Waiting) {
    log.info("OB deadline reminder left for the next pass: its marker waits for a long write");
    return VatReminderOutcome::Deferred;
  }
  if (storage::company_setting_get(pool, storage::kDefaultCompany, marker, "false") == "true") {
    return VatReminderOutcome::AlreadySent;
  }

  // While a long write of the company runs the marker would be refused, and
  // every pass would mail again: the reminder waits for the write's end.
  if (storage::long_write_running(pool, storage::kDefaultCompany)) {
    log.info("OB deadline reminder left for the next pass: a long write of the company runs");
    return VatReminderOutcome::Deferred;
  }

  MailText text = vat_deadline_reminder_text(*quarter, days_left);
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

}  // namespace tallvane::mailbox
