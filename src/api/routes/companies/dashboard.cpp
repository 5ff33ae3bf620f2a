/*
 * Builds the overview from one clock reading: the signed-in user's visible set limits the
 * companies the store returns, and each is turned into one JSON item. Without a session user the
 * answer is still a success, with the date and an empty list.
 */
#include "api/routes/companies/dashboard.hpp"

#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/routes/companies/visibility.hpp"
#include "companies/company_store.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"

namespace tallvane::api::routes::companies {

using core::json::Json;

http::Response get_companies_dashboard(const AppState& state, http::Request& request) {
  // Read once, so that date, month and deadline agree even when the request runs past midnight.
  const core::CivilTime now = state.clock->local_now();
  Json body = Json::object();
  body["as_of"] = core::format_civil(now, "%Y-%m-%d");
  body["items"] = Json::array();
  const auto user = current_session_user_id(state, request);
  if (!user) return json_answer(body);

  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto visible = visible_companies_of_user(**conn, *user);
  if (!visible) return error_response(std::move(visible.error()));
  // The month goes in as year and month: a local date of 5 March 2024 gives 2024-03.
  auto companies =
      tallvane::companies::dashboard_companies(**conn, core::format_civil(now, "%Y-%m"), *visible);
  if (!companies) return error_response(std::move(companies.error()));
  // Worked out once from today's date, so every item shows the same number of days, or null when
  // there is none.
  const std::optional<std::int64_t> deadline =
      tallvane::companies::days_until_vat_deadline(now.date);

  for (const tallvane::companies::DashboardCompany& c : *companies) {
    Json item = Json::object();
    item["id"] = c.id;
    item["name"] = c.name;
    // Null says there are no review figures, which differs from counts of zero.
    if (c.review) {
      Json review = Json::object();
      review["open"] = c.review->open;
      review["question"] = c.review->question;
      review["approved"] = c.review->approved;
      review["total"] = c.review->total;
      item["review"] = std::move(review);
    } else {
      item["review"] = nullptr;
    }
    core::json::set_or_null(item, "vat_deadline_days", deadline);
    item["workflow_status"] = c.workflow_status;
    core::json::set_or_null(item, "workflow_status_at", c.workflow_status_at);
    core::json::set_or_null(item, "workflow_note", c.workflow_note);
    core::json::set_or_null(item, "minutes_this_month", c.minutes_this_month);
    // The write that holds the company, in the place of its figures.
    if (c.held_by) {
      // This member is present only for a held company; the other optional values are written as
      // null.
      Json write = Json::object();
      write["kind"] = c.held_by->kind;
      write["state"] = c.held_by->stopped ? "stopped" : "running";
      write["started_at"] = c.held_by->started_at;
      item["long_write"] = std::move(write);
    }
    body["items"].push_back(std::move(item));
  }
  return json_answer(body);
}

}  // namespace tallvane::api::routes::companies
