/*
 * Closes a fiscal period, then turns the outcome of two optional follow-ups into status texts. The
 * close and both settings share one pooled connection, which is given back before any follow-up
 * starts. Only a failure to get that connection or to close the period becomes an error of the
 * call.
 */
#include "companies/period_close.hpp"

#include <utility>

#include "companies/period_close_followups.hpp"
#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::companies {

storage::Result<PeriodCloseReport> close_period_and_follow_up(storage::Pool& pool,
                                                              std::string_view company_id,
                                                              std::int32_t year,
                                                              std::uint8_t period) {
  const std::string company(company_id);
  std::string email_on_close;
  std::string alert_enabled;
  {
    // This block bounds the connection's lifetime: the follow-ups are handed the pool itself, and
    // keeping this one would hold it for as long as they run.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto r = storage::close_fiscal_period(**conn, company, year, period); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // The company's own switches: company `default`'s value never mails for another.
    email_on_close =
        storage::company_setting_get(**conn, company, "email_on_period_close", "false");
    alert_enabled = storage::company_setting_get(**conn, company, "budget_alert_enabled", "false");
  }
  // The follow-ups take a month, so a period such as 13 could get neither, whatever the settings
  // say.
  const bool month_like = period >= 1 && period <= 12;
  const auto followups = period_close_followups();
  PeriodCloseReport report;
  // The match is exact: "True" or "1" leaves the mail off.
  if (email_on_close == "true" && month_like) {
    // An empty optional means not attempted and leaves the status unset; otherwise the inner value
    // holds the address or the failure text.
    if (auto sent = followups->send_monthly_pl_email(pool, company, year, period)) {
      report.email_status = *sent ? "sent to " + **sent : "failed: " + sent->error();
    }
  }
  if (alert_enabled == "true" && month_like) {
    if (auto alert = followups->run_budget_alert(pool, company, year, period)) {
      if (!*alert) {
        // The diagnostic form of a one-text error: Name("text") with JSON escapes.
        report.budget_alert_status = "failed: " + alert->error().debug();
      } else if ((*alert)->recipient) {
        // With 3 overruns and recipient R this reads "sent 3 to R".
        report.budget_alert_status =
            "sent " + std::to_string((*alert)->overruns) + " to " + *(*alert)->recipient;
      } else {
        report.budget_alert_status =
            "nothing_to_alert (" + std::to_string((*alert)->overruns) + " within budget)";
      }
    }
  }
  return report;
}

}  // namespace tallvane::companies
