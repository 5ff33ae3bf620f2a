/*
 * Sends two reports by e-mail on request, the monthly profit-and-loss figures and the weekly
 * summary. Both handlers take the same path: parse the JSON body, let authorise_mail_send settle
 * the company and the right to use the recipient, call the mailbox code, then turn its result into
 * an answer. Nothing is sent until the authorisation has passed. The two answer helpers are
 * shared, so success and failure look alike for both mails.
 */
#include "api/routes/email/email_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/mailbox/mail_server_failure.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "mailbox/mail_monthly_pl.hpp"
#include "mailbox/mail_settings.hpp"
#include "mailbox/mail_weekly_summary.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::email {

namespace {

using core::json::Json;
using storage::DomainError;

// The zeros are only starting values: year and month are required, so a body lacking either is
// refused before anything is sent. company_id and to may be left out.
struct SendMonthlyPlBody {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::optional<std::string> to;
};

core::json::Result<SendMonthlyPlBody> read_send_monthly_pl_body(core::json::Value v) {
  SendMonthlyPlBody b;
  core::json::RecordReader r("SendMonthlyPlBody");
  r.optional("company_id", b.company_id);
  r.required("year", b.year);
  r.required("month", b.month);
  r.optional("to", b.to);
  return r.read(v, b);
}

struct SendWeeklySummaryBody {
  std::optional<std::string> company_id;
  std::optional<std::string> to;
};

core::json::Result<SendWeeklySummaryBody> read_send_weekly_summary_body(core::json::Value v) {
  SendWeeklySummaryBody b;
  core::json::RecordReader r("SendWeeklySummaryBody");
  r.optional("company_id", b.company_id);
  r.optional("to", b.to);
  return r.read(v, b);
}

http::Response email_sent_answer(const std::string& to) {
  Json body = Json::object();
  body["status"] = "sent";
  body["to"] = to;
  return json_answer(body);
}

// Picks the answer by cause, in a fixed order: a long write's own error, then a mail server
// failure, then the general storage error. The text "disk full" would reach the last and become
// "Email failed: disk full".
http::Response email_failed_answer(const tallvane::mailbox::MailFailure& failure) {
  // Figures read part way through a long write are not sent: that write's own answer.
  if (failure.long_write) return error_response(*failure.long_write);
  const std::string& reason = failure.text;
  // The SMTP server's refusal or silence is its failure, answered with its reason.
  constexpr std::string_view kSmtpFailurePrefix = "Failed to send email: ";
  // The match rests on the exact wording of the mailbox's message; with another prefix the failure
  // would fall through to the storage answer below. "Failed to send email: 550 rejected" is passed
  // on as "550 rejected".
  if (reason.starts_with(kSmtpFailurePrefix)) {
    return routes::mailbox::mail_server_failure(
        "error.email.server_failed", std::string_view(reason).substr(kSmtpFailurePrefix.size()));
  }
  return error_response(DomainError::storage("Email failed: " + reason));
}

}  // namespace

http::Response send_monthly_pl(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_send_monthly_pl_body);
  if (!body) return std::move(body.error());
  auto company = authorise_mail_send(state, request, view_of(body->company_id), body->to,
                                     {"accountant_email"});
  if (!company) return error_response(std::move(company.error()));
  auto sent = tallvane::mailbox::send_monthly_pl_email(*state.db, *company, body->year, body->month,
                                                       view_of(body->to));
  if (!sent) return email_failed_answer(sent.error());
  // The address comes from the send's result and not from the body, which may have named none.
  return email_sent_answer(*sent);
}

http::Response send_weekly_summary(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_send_weekly_summary_body);
  if (!body) return std::move(body.error());
  // Two settings are named as configured recipients here, where the monthly mail names only the
  // accountant's.
  auto company = authorise_mail_send(state, request, view_of(body->company_id), body->to,
                                     {"weekly_summary_recipient", "accountant_email"});
  if (!company) return error_response(std::move(company.error()));
  // The day comes from the state's clock; the body has no date field, so a caller cannot choose
  // another week.
  const core::Date today = tallvane::mailbox::local_today(*state.clock);
  auto sent = tallvane::mailbox::send_weekly_summary_mail(*state.db, *company, today,
                                                          view_of(body->to), *state.clock);
  if (!sent) return email_failed_answer(sent.error());
  return email_sent_answer(*sent);
}

http::Router build_email_router(const SharedState& state) {
  http::Router r;
  r.post("/send-monthly-pl", with_state(state, send_monthly_pl));
  r.post("/send-weekly-summary", with_state(state, send_weekly_summary));
  return r;
}

}  // namespace tallvane::api::routes::email
