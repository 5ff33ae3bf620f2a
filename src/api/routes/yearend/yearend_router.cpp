/*
 * Closes a fiscal year, lists the state of the years and wires in the checklist handlers. Closing
 * hands the options to close_year, records the outcome in the audit trail and then reports it,
 * telling a first close from a repeated one by whether earlier bookings were reused. An opening
 * balance that could not be booked is reported inside the normal answer, so a client must look at
 * that field as well as at the status.
 */
#include "api/routes/yearend/yearend_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/yearend/checklist.hpp"
#include "api/routes/yearend/year_path.hpp"
#include "audit/audit_store.hpp"
#include "companies/year_end_close.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::yearend {

namespace {

using core::json::Json;

// The account ids stay empty when not named and are passed on like that, leaving the choice of
// accounts to close_year.
struct CloseYearQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> result_account_id;
  std::optional<std::string> capital_account_id;
  bool skip_opening_balance = false;
};

core::query::Result<CloseYearQuery> read_close_year_query(std::string_view raw) {
  CloseYearQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("result_account_id", q.result_account_id);
  r.optional("capital_account_id", q.capital_account_id);
  r.with_default("skip_opening_balance", q.skip_opening_balance, false);
  return r.read(raw, q);
}

http::Response close_year_end(const AppState& state, http::Request& request) {
  const auto year = path_year(request);
  if (!year) return year.error();
  auto query = read_query_record(request, read_close_year_query);
  if (!query) return std::move(query.error());
  // Closing the year closes all its periods: the key that closing one needs.
  auto company = authorise(state, request, view_of(query->company_id), "ledger.manage");
  if (!company) return error_response(std::move(company.error()));
  tallvane::companies::CloseYearOptions options;
  options.result_account_id = query->result_account_id;
  options.capital_account_id = query->capital_account_id;
  options.skip_opening_balance = query->skip_opening_balance;
  // Declared outside the block so that it outlives the connection, which is given up before the
  // audit entry is written through the database handle.
  storage::Result<tallvane::companies::CloseYearOutcome> outcome;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    outcome = tallvane::companies::close_year(**conn, *company, *year, options);
  }
  if (!outcome) return error_response(std::move(outcome.error()));
  // Reusing either booking makes the call a rerun: a reused memo with a newly made opening is
  // still logged as year_close_rerun and answered as "already_closed".
  const bool rerun = outcome->reused_memo || outcome->reused_opening;
  // Formatted once, so the audit entry and the answer carry the same text for the result.
  const std::string net = outcome->net_result.to_string();
  const auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  const std::string details = "Result: " + net + "; memo-reused: " + flag(outcome->reused_memo) +
                              "; opening-reused: " + flag(outcome->reused_opening);
  audit::write_audit_entry(*state.db, *company, rerun ? "year_close_rerun" : "year_close",
                           "fiscal_year", std::to_string(*year),
                           std::optional<std::string_view>(details));
  Json out = Json::object();
  out["status"] = rerun ? "already_closed" : "closed";
  out["year"] = *year;
  out["reused_memo"] = outcome->reused_memo;
  out["reused_opening"] = outcome->reused_opening;
  out["net_result"] = net;
  out["result_booking_id"] = outcome->result_booking_id;
  // Widened before adding, because the path accepts the full 32-bit range: 2147483647 gives
  // 2147483648 here, where a 32-bit sum would overflow.
  out["next_year"] = static_cast<std::int64_t>(*year) + 1;
  out["opening_balance_generated"] = outcome->opening_balance_generated;
  // Null, or the refused opening as an error answer's key, text and parameters.
  Json refused = nullptr;
  // A refused opening does not undo or fail the request: the answer keeps its status and carries
  // the reason beside it. The text names both totals, so for 2024 it speaks of opening balance
  // 2025 and its unequal debit and credit.
  if (outcome->opening_refused) {
    const ErrorAnswer why = error_answer(*outcome->opening_refused);
    refused = Json::object();
    refused["error"] = "Opening balance " + std::to_string(static_cast<std::int64_t>(*year) + 1) +
                       " not booked: debit " + outcome->opening_refused->debit.to_string() +
                       " != credit " + outcome->opening_refused->credit.to_string();
    refused["error_key"] = why.error_key;
    Json params = Json::object();
    for (const auto& p : why.error_params) params[p.name] = p.value;
    refused["error_params"] = std::move(params);
  }
  out["opening_balance_refused"] = std::move(refused);
  return json_answer(out);
}

// Needs access to the company but no further key, as it changes nothing.
http::Response get_yearend_status(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_company_query);
  if (!query) return std::move(query.error());
  auto company = resolve_request_context(state, request, view_of(query->company_id));
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto years = tallvane::companies::year_statuses(**conn, *company);
  if (!years) return error_response(std::move(years.error()));
  Json list = Json::array();
  for (const tallvane::companies::YearStatus& y : *years) {
    Json entry = Json::object();
    entry["year"] = y.year;
    entry["open_periods"] = y.open_periods;
    entry["closed_periods"] = y.closed_periods;
    // A year counts as closed with no open period and at least one closed: 0 open and 12 closed is
    // true, 1 and 11 is false. A year with no periods at all is false, though none is open.
    entry["is_closed"] = y.open_periods == 0 && y.closed_periods >= 1;
    entry["net_result"] = y.net_result.to_string();
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["years"] = std::move(list);
  return json_answer(out);
}

}  // namespace

http::Router build_yearend_router(const SharedState& state) {
  http::Router r;
  // The year is matched as text and parsed in the handlers by path_year, so a value that is not a
  // number still reaches them and gets their 400 answer.
  r.post("/:year/close", with_state(state, close_year_end))
      .get("/status", with_state(state, get_yearend_status))
      .get("/:year/checklist", with_state(state, get_year_end_checklist))
      .put("/:year/checklist/:step_key", with_state(state, update_year_end_checklist_step));
  return r;
}

}  // namespace tallvane::api::routes::yearend
