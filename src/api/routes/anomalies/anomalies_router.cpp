/*
 * Answers with a company's flagged bookings and records that one finding of a booking was
 * dismissed. Both handlers read their input into a record, let `scope_request` settle the company,
 * the permission and the connection, and then hand over to the checks component. The list comes
 * either from the scans kept in the application state or from a fresh scan, and both end in one
 * shared pointer, so the JSON is built in a single way.
 */
#include "api/routes/anomalies/anomalies_router.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "checks/anomaly_detection.hpp"
#include "checks/recent_anomaly_scans.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::anomalies {

namespace {

using core::json::Json;
using storage::DomainError;

struct DismissBody {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
  std::string anomaly_type;
};

// The booking number and the type are required, so a body lacking either fails here and the start
// value 0 never reaches the checks. The company may be missing.
core::json::Result<DismissBody> read_dismiss_body(core::json::Value v) {
  DismissBody b;
  core::json::RecordReader r("DismissBody");
  r.optional("company_id", b.company_id);
  r.required("transaction_id", b.transaction_id);
  r.required("anomaly_type", b.anomaly_type);
  return r.read(v, b);
}

}  // namespace

http::Response list_anomalies(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "report.view");
  if (!in) return std::move(in.error());
  // The scan of a moment ago (the to-do list's, say) when nothing was written since.
  std::shared_ptr<const std::vector<checks::FlaggedTransaction>> flagged;
  // The kept scans need the database object as well as the request's connection, so both members
  // must be present. Otherwise the handler scans directly on its own connection.
  if (state.anomaly_scans && state.db) {
    auto kept = state.anomaly_scans->flagged(*in->conn, *state.db, in->company, *state.clock);
    if (!kept) return error_response(std::move(kept.error()));
    // Sharing ownership keeps the list alive until the answer is built, even if the keeper drops
    // it meanwhile. Its elements are const because other requests may hold the same list, so the
    // loop below copies from them.
    flagged = std::move(*kept);
  } else {
    auto scanned = checks::detect_anomalies(*in->conn, in->company, *state.clock);
    if (!scanned) return error_response(std::move(scanned.error()));
    flagged = std::make_shared<const std::vector<checks::FlaggedTransaction>>(std::move(*scanned));
  }
  Json items = Json::array();
  for (const checks::FlaggedTransaction& t : *flagged) {
    Json entry = Json::object();
    entry["transaction_id"] = t.transaction_id;
    entry["date"] = t.date;
    entry["description"] = t.description;
    entry["journal_id"] = t.journal_id;
    entry["anomalies"] = Json(t.anomalies);
    items.push_back(std::move(entry));
  }
  return items_with_total_answer(std::move(items));
}

http::Response dismiss_anomaly(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_dismiss_body);
  if (!body) return std::move(body.error());
  // The type first: a booking check's name or a near miss is refused before
  // anything else is looked at.
  const std::optional<checks::AnomalyType> type = checks::parse_anomaly_type(body->anomaly_type);
  if (!type) return error_response(DomainError::validation("error.invalid_anomaly_type"));
  // The body is moved away here, so the type had to be parsed from it before; from now on the
  // booking number is read through `in->in`.
  auto in = scope_request(state, request, std::move(*body), "booking.review");
  if (!in) return std::move(in.error());
  auto written = checks::dismiss_anomaly(*in->conn, in->company, in->in.transaction_id, *type,
                                         current_session_user_id(state, request));
  if (!written) return error_response(std::move(written.error()));
  Json answer = Json::object();
  answer["status"] = "dismissed";
  return json_answer(answer);
}

http::Router build_anomalies_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_anomalies));
  r.post("/dismiss", with_state(state, dismiss_anomaly));
  return r;
}

}  // namespace tallvane::api::routes::anomalies
