/*
 * Reports whether a company's ledger balances, either from the stored result of the last check or
 * by running a check within the request. The stored read needs a key in the company itself. The
 * fresh check passes an installation-wide permission, the company lookup and the rate limit, in
 * that order, before it takes a connection.
 */
#include "api/routes/integrity/integrity_router.hpp"

#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "checks/ledger_integrity.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::integrity {

namespace {

using core::json::Json;

// The name these calls are counted under on the action limiter, which keeps them apart from other
// actions of the same client.
constexpr std::string_view kIntegrityCheckScope = "integrity_check_now";

}  // namespace

// scope_request resolves the company, checks the key and supplies the connection in one step. The
// read itself has no error branch: whatever status it returns is answered.
http::Response get_integrity_status(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "report.view");
  if (!in) return std::move(in.error());
  const checks::IntegrityStatus status = checks::read_integrity_status(*in->conn, in->company);
  Json body = Json::object();
  body["company_id"] = in->company;
  body["last_check"] = status.last_check;
  body["off_amount"] = status.off_amount;
  body["balanced"] = status.balanced;
  return json_answer(body);
}

http::Response check_integrity_now(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // An installation-wide right: `admin.audit` in `default`, whatever company
  // is checked. Refusals here do not count towards the limit.
  if (auto ok = permissions::require_session_permission(state, request, "admin.audit"); !ok) {
    return error_response(std::move(ok.error()));
  }
  // No key is passed because the right was judged just above. The call is still needed: it
  // resolves the company for this caller and can refuse it.
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  // A true result means refused, and `retry_after` then goes into the answer. Standing before the
  // connection is taken, the limit also keeps refused calls from using up the pool.
  if (auto refused = check_rate_limit(*state.action_limiter, client_identity_key(request),
                                      kIntegrityCheckScope)) {
    return error_response(storage::DomainError::rate_limited(
        with_retry_after("error.rate_limited", refused.retry_after)));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Unlike the status read this can fail, for instance on the database, and then answers an error
  // instead of a balance. The body below is built from the result just computed and has no
  // `last_check`.
  auto check = checks::check_company_ledger(**conn, *company, *state.clock);
  if (!check) return error_response(std::move(check.error()));
  Json body = Json::object();
  body["company_id"] = *company;
  body["off_amount"] = check->off_text();
  body["balanced"] = check->balanced();
  return json_answer(body);
}

http::Router build_integrity_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_integrity_status));
  r.post("/check-now", with_state(state, check_integrity_now));
  return r;
}

}  // namespace tallvane::api::routes::integrity
