// The workbench routes: each reads its body, checks the caller against
// company `default` and every listed company, calls the collaboration
// component and answers.
#include "api/routes/workbench/workbench_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/exports/exports_router.hpp"
#include "collaboration/workbench.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "http/mime_types.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::workbench {

namespace {

namespace co = tallvane::collaboration;
using core::json::Json;

// An absent note stays nullopt and is handed on that way, so it remains distinct from an empty
// text.
struct BulkWorkflowBody {
  std::vector<std::string> company_ids;
  std::string status;
  std::optional<std::string> note;
};

// The reader is told the fields first and run last: r.read turns the value into the record or into
// the error that read_json_body answers with.
core::json::Result<BulkWorkflowBody> read_BulkWorkflowBody(core::json::Value v) {
  BulkWorkflowBody b;
  core::json::RecordReader r("BulkWorkflowBody");
  r.required("company_ids", b.company_ids);
  r.required("status", b.status);
  r.optional("note", b.note);
  return r.read(v, b);
}

// The two flags stay optional here and become false where the options are built, so leaving one
// out and sending false give the same reports. The 0 of fiscal_year does not act as a default,
// since the reader requires the field.
struct BulkJaarrekeningBody {
  std::vector<std::string> company_ids;
  std::int32_t fiscal_year = 0;
  std::optional<bool> post_result_destination;
  std::optional<bool> exclude_result_accounts;
};

core::json::Result<BulkJaarrekeningBody> read_BulkJaarrekeningBody(core::json::Value v) {
  BulkJaarrekeningBody b;
  core::json::RecordReader r("BulkJaarrekeningBody");
  r.required("company_ids", b.company_ids);
  r.required("fiscal_year", b.fiscal_year);
  r.optional("post_result_destination", b.post_result_destination);
  r.optional("exclude_result_accounts", b.exclude_result_accounts);
  return r.read(v, b);
}

// `booking.review` in `default`, then access to each listed company.
storage::Result<void> authorise_workbench(const AppState& state, const http::Request& request,
                                          const std::vector<std::string>& company_ids) {
  // The key in the default company comes first, so a caller without it is refused before any
  // listed company is looked up. With an empty list this is the whole check.
  if (auto ok =
          permissions::require_permission(state, request, storage::kDefaultCompany, kWorkbenchKey);
      !ok) {
    return ok;
  }
  // Stops at the first refusal and returns that error: with a, b and c listed and b refused, c is
  // not asked about.
  for (const std::string& id : company_ids) {
    if (auto ok = permissions::require_company_access(state, request, id); !ok) return ok;
  }
  return {};
}

// Goes from the shape of the request to the caller's rights and then to the change. An error from
// the component ends the request; failures of single companies come back inside a normal answer,
// in the failed list.
http::Response bulk_set_workflow_status(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BulkWorkflowBody);
  if (!body) return std::move(body.error());
  // Runs before the authorisation, so a list or status that cannot be used is refused without a
  // lookup per company.
  if (auto ok = co::check_bulk_workflow_request(body->company_ids, body->status); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto ok = authorise_workbench(state, request, body->company_ids); !ok) {
    return error_response(std::move(ok.error()));
  }
  // The user id is optional and passed on as it is; having none does not stop the change.
  const std::optional<std::string> user = current_session_user_id(state, request);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The first star opens the result, the second reaches the connection inside the handle. One
  // timestamp is taken for the whole batch.
  auto outcome = co::bulk_set_workflow_status(**conn, body->company_ids, body->status, body->note,
                                              user, state.clock->now_rfc3339());
  if (!outcome) return error_response(std::move(outcome.error()));
  // The status stays "applied" even when this list has entries, so a client has to read it to
  // learn which companies failed and why.
  Json failed = Json::array();
  for (const co::BulkWorkflowFailure& f : outcome->failed) {
    Json item = Json::object();
    item["company_id"] = f.company_id;
    item["error_key"] = f.error_key;
    failed.push_back(std::move(item));
  }
  Json out = Json::object();
  out["status"] = "applied";
  out["updated"] = outcome->updated;
  out["failed"] = std::move(failed);
  out["new_status"] = body->status;
  return json_answer(out);
}

http::Response bulk_generate_annual_reports(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BulkJaarrekeningBody);
  if (!body) return std::move(body.error());
  if (auto ok = co::check_bulk_report_request(body->company_ids); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto ok = authorise_workbench(state, request, body->company_ids); !ok) {
    return error_response(std::move(ok.error()));
  }
  // Taken after the authorisation, so a refused caller occupies no export place. It has to stay
  // alive to the end: both the failure answer and the download below use it.
  auto place = enter_export_download(state, request);
  if (!place) return std::move(place.error());
  {
    // This block limits the connection to the permission checks; it is given up at the closing
    // brace, before the build asks for its own.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // The reports are the companies' figures: exporting them is each one's key.
    for (const std::string& id : body->company_ids) {
      auto exists = co::workbench_company_exists(**conn, id);
      if (!exists) return error_response(std::move(exists.error()));
      // An unknown id is skipped, not refused, because there is no company to hold the export key
      // in. The list itself is not shortened, so the build still receives that id.
      if (!*exists) continue;
      if (auto ok = permissions::require_permission(state, request, id, kWorkbenchExportKey);
          !ok) {
        return error_response(std::move(ok.error()));
      }
    }
  }
  const annual_report::AnnualReportOptions options{body->fiscal_year,
                                                   body->post_result_destination.value_or(false),
                                                   body->exclude_result_accounts.value_or(false)};
  // No connection held: the build takes one per company while it reads.
  auto archive = co::bulk_annual_report_archive(*state.db, *state.clock, body->company_ids, options);
  if (!archive) return place->build_failed(state, std::move(archive.error()));
  // The download part of the place moves into the answer and is no longer usable here afterwards.
  return exports::zip_download_answer(state, archive->file_name, std::move(archive->archive),
                                      std::move(place->download), place->room.lock());
}

}  // namespace

http::Router build_workbench_router(const SharedState& state) {
  http::Router r;
  r.post("/bulk-workflow", with_state(state, bulk_set_workflow_status))
      .post("/bulk-jaarrekening", with_state(state, bulk_generate_annual_reports));
  return r;
}

}  // namespace tallvane::api::routes::workbench
