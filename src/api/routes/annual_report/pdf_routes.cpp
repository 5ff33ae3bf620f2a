/*
 * Renders a company's annual report as a PDF and answers with its bytes. The query is read first
 * and the caller checked against its company; the options are then copied from the query and
 * passed to the renderer together with the connection, the clock and the resolved company.
 * Failures along the way are answered as errors before the PDF response is begun.
 */
#include "api/routes/annual_report/pdf_routes.hpp"

#include <string>
#include <utility>

#include "annual_report/report_pdf.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "http/mime_types.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

// Must match the key the rest of the annual report asks for reading, or the print and the screen
// would differ in who may see them.
constexpr std::string_view kArPdfReadKey = "report.view";
constexpr std::string_view kArPdfContentType = "application/pdf";

http::Response download_annual_report_pdf(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_AnnualReportQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kArPdfReadKey);
  if (!in) return std::move(in.error());
  // The state's own clock is preferred, with the system clock as fallback, so the renderer works
  // from a time the caller can fix.
  const core::Clock& clock = state.clock ? *state.clock : core::system_clock();
  tallvane::annual_report::AnnualReportOptions options;
  options.fiscal_year = in->in.fiscal_year;
  options.post_result_destination = in->in.post_result_destination;
  options.exclude_result_accounts = in->in.exclude_result_accounts;
  auto made =
      tallvane::annual_report::render_annual_report_pdf(*in->conn, clock, in->company, options);
  if (!made) return error_response(std::move(made.error()));
  // Filled in by hand, because the body is raw bytes and json_answer builds JSON.
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", std::string(kArPdfContentType));
  // The file name holds the company id, which may hold anything a header
  // may not: the shared helper cleans it.
  response.headers.set("content-disposition",
                       http::content_disposition(made->file_name, kArPdfContentType));
  // Moved, not copied, as a rendered report can be large.
  response.body = std::move(made->bytes);
  return response;
}

}  // namespace

void add_annual_report_pdf_routes(http::Router& router, const SharedState& state) {
  router.get("/pdf", with_state(state, download_annual_report_pdf));
}

}  // namespace tallvane::api::routes::annual_report
