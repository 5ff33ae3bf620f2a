// The report route: reads the query, checks the caller in its company, has
// the annual_report component compute the document and answers it.
#include "api/routes/annual_report/report_routes.hpp"

#include <utility>

#include "annual_report/report_data.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"

namespace tallvane::api::routes::annual_report {

// Work stops at the first step that fails. The reader and the scope check hand back a finished
// response, which is returned as it is, while a component error must first go through
// error_response.
http::Response generate_annual_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_AnnualReportQuery);
  if (!q) return std::move(q.error());
  // The query is moved into the scope result, so from here its fields are read through in->in and
  // not q.
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  const tallvane::annual_report::AnnualReportOptions options{
      .fiscal_year = in->in.fiscal_year,
      .post_result_destination = in->in.post_result_destination,
      .exclude_result_accounts = in->in.exclude_result_accounts};
  // The clock comes from the shared state, so the component is handed its source of time instead
  // of choosing one.
  auto document = tallvane::annual_report::compute_annual_report_data(*in->conn, *state.clock,
                                                                      in->company, options);
  if (!document) return error_response(std::move(document.error()));
  return json_answer(*document);
}

}  // namespace tallvane::api::routes::annual_report
