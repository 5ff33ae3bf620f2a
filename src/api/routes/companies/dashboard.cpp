#include "api/routes/companies/dashboard.hpp"

#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/routes/companies/visibility.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::routes::companies {

namespace {

using core::json::Json;

std::int64_t whole_or_zero(const storage::Row& row, std::size_t i) {
  if (const auto* n = std::get_if<std::int64_t>(&row.at(i))) return *n;
  return 0;
}

struct ReviewCounts {
  std::int64_t open = 0;
  std::int64_t question = 0;
  std::int64_t approved = 0;
  std::int64_t total = 0;
};

// Review counts of every company in one pass over the bookings.
storage::Result<std::unordered_map<std::string, ReviewCounts>> review_counts(
    storage::Connection& conn) {
  auto rows = conn.query(R"(
      SELECT company_id,
             COALESCE(SUM(CASE WHEN review_status = 'open' THEN 1 ELSE 0 END), 0),
             COALESCE(SUM(CASE WHEN review_status = 'question' THEN 1 ELSE 0 END), 0),
             COALESCE(SUM(CASE WHEN review_status = 'approved' THEN 1 ELSE 0 END), 0),
             COUNT(*)
        FROM transactions GROUP BY company_id)");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::string, ReviewCounts> out;
  for (const storage::Row& r : *rows) {
    out[r.str(0)] = ReviewCounts{whole_or_zero(r, 1), whole_or_zero(r, 2), whole_or_zero(r, 3),
                                 whole_or_zero(r, 4)};
  }
  return out;
}

// Minutes of the time entries dated in `month` ("%Y-%m"), per company; a
// failed read counts as no minutes anywhere.
std::unordered_map<std::string, std::int64_t> minutes_in_month(storage::Connection& conn,
                                                               const std::string& month) {
  std::unordered_map<std::string, std::int64_t> out;
  auto rows = conn.query(R"(
      SELECT company_id, COALESCE(SUM(minutes), 0) FROM time_entries
       WHERE substr(entry_date, 1, 7) = ?1 GROUP BY company_id)",
                         {month});
  if (!rows) return out;
  for (const storage::Row& r : *rows) out[r.str(0)] = whole_or_zero(r, 1);
  return out;
}

}  // namespace

std::optional<std::int64_t> days_until_vat_deadline(const core::Date& today) {
  const std::int32_t y = today.year();
  const std::array<std::optional<core::Date>, 4> candidates = {
      core::Date::from_ymd(y, 4, 30), core::Date::from_ymd(y, 7, 31),
      core::Date::from_ymd(y, 10, 31),
      y < std::numeric_limits<std::int32_t>::max() ? core::Date::from_ymd(y + 1, 1, 31)
                                                   : std::nullopt};
  for (const auto& deadline : candidates) {
    if (deadline && *deadline >= today) return core::days_between(today, *deadline);
  }
  return std::nullopt;
}

http::Response get_companies_dashboard(const AppState& state, http::Request& request) {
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
  auto companies = (*conn)->query(R"(
      SELECT id, name, workflow_status, workflow_status_at, workflow_note
        FROM companies WHERE COALESCE(is_scenario, 0) = 0 AND id <> 'system' ORDER BY name)");
  if (!companies) return error_response(std::move(companies.error()));
  auto reviews = review_counts(**conn);
  if (!reviews) return error_response(std::move(reviews.error()));
  const auto minutes = minutes_in_month(**conn, core::format_civil(now, "%Y-%m"));
  const std::optional<std::int64_t> deadline = days_until_vat_deadline(now.date);

  for (const storage::Row& r : *companies) {
    const std::string id = r.str(0);
    if (*visible && !(*visible)->contains(id)) continue;
    const auto review_it = reviews->find(id);
    const ReviewCounts counts = review_it == reviews->end() ? ReviewCounts{} : review_it->second;
    const auto minutes_it = minutes.find(id);
    Json review = Json::object();
    review["open"] = counts.open;
    review["question"] = counts.question;
    review["approved"] = counts.approved;
    review["total"] = counts.total;
    Json item = Json::object();
    item["id"] = id;
    item["name"] = r.str(1);
    item["review"] = std::move(review);
    core::json::set_or_null(item, "vat_deadline_days", deadline);
    item["workflow_status"] = storage::columns::string_at(r, 2).value_or("active");
    core::json::set_or_null(item, "workflow_status_at", storage::columns::string_at(r, 3));
    core::json::set_or_null(item, "workflow_note", storage::columns::string_at(r, 4));
    item["minutes_this_month"] = minutes_it == minutes.end() ? 0 : minutes_it->second;
    body["items"].push_back(std::move(item));
  }
  return json_answer(body);
}

}  // namespace tallvane::api::routes::companies
