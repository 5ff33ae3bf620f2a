/*
 * Serves a company's data as downloads: one ZIP archive of everything, and CSV files built one per
 * request. The archive route passes two permission checks and a rate limit, then takes a download
 * place that covers the build and goes on with the answer. The CSV routes share a single handler,
 * told apart by the kind bound into each route, and build their text in memory over one
 * connection. The two answer functions set the download headers, and the ZIP one also serves the
 * accountant bundle.
 */
#include <memory>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/exports/bundle_routes.hpp"
#include "api/routes/exports/exports_router.hpp"
#include "core/clock.hpp"
#include "exports/csv_exports.hpp"
#include "exports/full_export.hpp"
#include "http/mime_types.hpp"

namespace tallvane::api::routes::exports {

namespace {

namespace domain = tallvane::exports;
using storage::DomainError;

constexpr std::string_view kFullExportScope = "full_export";
// The checks run from cheap to costly: permissions, then the limiter, then a place for the build.
// A request refused at one step uses up nothing of the later ones.
http::Response export_full_administration(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kExportPermission);
  if (!company) return error_response(std::move(company.error()));
  if (auto ok = permissions::require_permission(state, request, *company, "admin.audit"); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), kFullExportScope)) {
    return error_response(DomainError::rate_limited(
        with_retry_after("error.export.rate_limited", refused.retry_after)));
  }
  auto place = enter_export_download(state, request);
  if (!place) return std::move(place.error());
  // A state without a clock falls back to the system clock.
  const core::Clock& clock = state.clock ? *state.clock : core::system_clock();
  domain::FullExportRequest in;
  in.company = *company;
  in.now = clock.now();
  // The offset is asked for the same instant as now, so the two agree even when the local offset
  // changes around that moment.
  in.local_offset = clock.local_offset(in.now);
  in.on_disk = place->disk_meter();
  auto built = domain::build_full_export(*state.db, in);
  // The failure goes through the place and not straight to error_response, so the place that
  // metered the build also shapes its answer.
  if (!built) return place->build_failed(state, std::move(built.error()));
  return zip_download_answer(state, built->file_name, std::move(built->archive),
                             std::move(place->download), place->room.lock());
}

http::Response export_csv(const AppState& state, http::Request& request, domain::CsvExport kind) {
  // The installation-wide files read no query of their own; the caller's key
  // is checked in the company the query names, as the authentication layer did.
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kExportPermission);
  if (!company) return error_response(std::move(company.error()));
  // Taken only after the permission check, so a refused caller never holds a connection.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto text = domain::build_csv_export(**conn, kind, *company);
  if (!text) return error_response(std::move(text.error()));
  return csv_download_answer(domain::csv_export_file_name(kind), *text);
}

// Binds kind by value into the closure, which gives each CSV route its own handler over the shared
// export_csv.
http::Handler csv_route(const SharedState& state, domain::CsvExport kind) {
  return with_state(state, [kind](const AppState& s, http::Request& request) {
    return export_csv(s, request, kind);
  });
}

}  // namespace

// Turns a finished archive into a streamed answer. held and room are taken by value: on success
// they are passed on with the file, and if the file cannot be opened this function's hold on them
// ends with the return.
http::Response zip_download_answer(const AppState& state, std::string_view file_name,
                                   tallvane::exports::ZipFile archive, std::shared_ptr<void> held,
                                   std::shared_ptr<BuildRoom> room) {
  // Read before open_and_remove, after which the file has no name left and is reached only through
  // the descriptor.
  const std::uint64_t size = archive.size();
  auto fd = archive.open_and_remove();
  if (!fd) return error_response(std::move(fd.error()));
  http::Response r =
      finished_file_answer(state, std::move(*fd), size, std::move(held), std::move(room));
  // A refusal from finished_file_answer goes back untouched; the headers below would label its
  // error text as a ZIP file.
  if (r.status != 200) return r;
  r.headers.set("content-type", "application/zip");
  r.headers.set("content-disposition", http::content_disposition(file_name, "application/zip"));
  return r;
}

http::Response csv_download_answer(std::string_view file_name, std::string_view text) {
  // These three bytes are the UTF-8 byte-order mark, by which spreadsheet programs recognise the
  // encoding. They count towards the body's length: the text "a,b" gives 6 bytes.
  std::string body = "\xEF\xBB\xBF";
  body += text;
  http::Response r = http::Response::text(200, std::move(body), "text/csv; charset=utf-8");
  r.headers.set("content-disposition", http::content_disposition(file_name, "text/csv"));
  return r;
}

http::Router build_exports_router(const SharedState& state) {
  using domain::CsvExport;
  http::Router r;
  // Called without mail options, so the mailing route runs with the default SMTP client options.
  add_bundle_routes(r, state);
  r.get("/full", with_state(state, export_full_administration));
  r.get("/csv/relations", csv_route(state, CsvExport::Relations));
  r.get("/csv/vat-codes", csv_route(state, CsvExport::VatCodes));
  r.get("/csv/templates", csv_route(state, CsvExport::Templates));
  r.get("/csv/exchange-rates", csv_route(state, CsvExport::ExchangeRates));
  r.get("/csv/currencies", csv_route(state, CsvExport::Currencies));
  r.get("/csv/periods", csv_route(state, CsvExport::Periods));
  return r;
}

}  // namespace tallvane::api::routes::exports
