/*
 * Reads the parameters the reports share and settles which company a caller may report on.
 */
#include "api/routes/reports/report_query.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"

namespace tallvane::api::routes::reports {

core::query::Result<ReportQuery> read_report_query(std::string_view raw) {
  ReportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  // The dates stay text here; each report parses those it uses.
  r.optional("date", q.date);
  r.optional("from", q.from);
  r.optional("to", q.to);
  return r.read(raw, q);
}

std::expected<std::string, http::Response> viewable_company(
    const AppState& state, const http::Request& request, const std::optional<std::string>& named) {
  // The company returned by `authorise` is the one to use, not `named`.
  auto company = authorise(state, request, view_of(named), "report.view");
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  return std::move(*company);
}

}  // namespace tallvane::api::routes::reports
