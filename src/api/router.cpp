#include "api/router.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/admission/caller_places.hpp"
#include "api/download_bytes.hpp"
#include "api/error_response.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/park_hook.hpp"
#include "api/admission/share_layers.hpp"
#include "api/handler_support.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/admission/read_estimates.hpp"
#include "api/layers/audit.hpp"
#include "api/layers/auth.hpp"
#include "api/layers/security_headers.hpp"
#include "api/layers/tracing.hpp"
#include "api/permissions/check.hpp"
#include "api/permissions/session_cache.hpp"
#include "api/request_context.hpp"
#include "api/routes/account_rules/account_rules_router.hpp"
#include "api/routes/action_items/action_items_router.hpp"
#include "api/routes/anomalies/anomalies_router.hpp"
#include "api/routes/analysis/analysis_router.hpp"
#include "api/routes/budgets/budgets_router.hpp"
#include "api/routes/time_entries/time_entries_router.hpp"
#include "api/routes/workbench/workbench_router.hpp"
#include "api/routes/scenarios/scenarios_router.hpp"
#include "api/routes/client_portal/client_portal_router.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/audit/audit_routes.hpp"
#include "audit/audit_store.hpp"
#include "documents/document_files.hpp"
#include "documents/mobile_capture.hpp"
#include "api/routes/auth/auth_router.hpp"
#include "api/routes/companies/company_router.hpp"
#include "api/routes/demo/demo_router.hpp"
#include "api/routes/email/email_router.hpp"
#include "api/routes/groups/groups_router.hpp"
#include "api/routes/custom_reports/custom_reports_router.hpp"
#include "api/routes/exports/exports_router.hpp"
#include "api/routes/peppol/peppol_router.hpp"
#include "api/routes/ubl/ubl_router.hpp"
#include "api/routes/imports/imports_router.hpp"
#include "api/routes/integrity/integrity_router.hpp"
#include "api/routes/integration_drafts/drafts_router.hpp"
#include "api/routes/integrations/integrations_router.hpp"
#include "api/routes/approvals/approvals_router.hpp"
#include "api/routes/currency/currency_router.hpp"
#include "api/routes/periods/periods_router.hpp"
#include "api/routes/questions/questions_router.hpp"
#include "api/routes/yearend/yearend_router.hpp"
#include "api/routes/ledger/ledger_routes.hpp"
#include "api/routes/journals/journals_router.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "api/routes/relations/relations_routes.hpp"
#include "api/admission/long_write_reports.hpp"
#include "api/admission/request_memory.hpp"
#include "api/routes/reports/reports_router.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "api/routes/coa_templates/coa_templates_routes.hpp"
#include "api/routes/monitor/monitor.hpp"
#include "api/routes/oauth/oauth_router.hpp"
#include "api/routes/settings/settings_router.hpp"
#include "api/routes/vat/vat_router.hpp"
#include "api/routes/kor/kor_router.hpp"
#include "api/routes/documents/documents_router.hpp"
#include "api/routes/mailbox/mailbox_router.hpp"
#include "api/routes/margin/margin_router.hpp"
#include "api/routes/mobile_capture/mobile_capture_router.hpp"
#include "api/routes/ocr/ocr_router.hpp"
#include "api/routes/recap/recap_router.hpp"
#include "api/routes/search/search_router.hpp"
#include "api/routes/bank_rules/bank_rules_router.hpp"
#include "api/routes/bulk_edit/bulk_edit_router.hpp"
#include "api/routes/templates/templates_router.hpp"
#include "api/routes/xaf/xaf_router.hpp"
#include "platform/allocator.hpp"

namespace tallvane::api {

std::vector<ApiModule> api_modules() {
  // One row per prefix, in nesting order. A module not built yet contributes
  // an empty router, so its paths reach the application's fallback.
  return {
      {"/api/v1/relations", routes::relations::build_relations_router},
      {"/api/v1/ledger", routes::ledger::build_ledger_router},
      {"/api/v1/journals", routes::journals::build_journals_router},
      {"/api/v1/transactions", routes::transactions::build_transactions_router},
      {"/api/v1/vat", routes::vat::build_vat_router},
      {"/api/v1/reports", routes::reports::build_reports_router},
      {"/api/v1/xaf", routes::xaf::build_xaf_router},
      {"/api/v1/bank", routes::bank::build_bank_router},
      {"/api/v1/periods", routes::periods::build_periods_router},
      {"/api/v1/audit", routes::audit::build_audit_router},
      {"/api/v1/documents", routes::documents::build_documents_router},
      {"/api/v1/templates", routes::templates::build_templates_router},
      {"/api/v1/coa-templates", routes::coa_templates::build_coa_templates_router},
      {"/api/v1/action-items", routes::action_items::build_action_items_router},
      {"/api/v1/anomalies", routes::anomalies::build_anomalies_router},
      {"/api/v1/recap", routes::recap::build_recap_router},
      {"/api/v1/search", routes::search::build_search_router},
      {"/api/v1/yearend", routes::yearend::build_yearend_router},
      {"/api/v1/currency", routes::currency::build_currency_router},
      {"/api/v1/settings", routes::settings::build_settings_router},
      {"/api/v1/oauth", routes::oauth::build_oauth_router},
      {"/api/v1/margin", routes::margin::build_margin_router},
      {"/api/v1/annual-report", routes::annual_report::build_annual_report_router},
      {"/api/v1/account-rules", routes::account_rules::build_account_rules_router},
      {"/api/v1/companies", routes::companies::build_company_router},
      {"/api/v1/email", routes::email::build_email_router},
      {"/api/v1/ocr", routes::ocr::build_ocr_router},
      {"/api/v1/exports", routes::exports::build_exports_router},
      {"/api/v1/imports", routes::imports::build_imports_router},
      {"/api/v1/ubl", routes::ubl::build_ubl_router},
      {"/api/v1/mailbox", routes::mailbox::build_mailbox_router},
      {"/api/v1/integrations", routes::integrations::build_integrations_router},
      {"/api/v1/integrations/drafts", routes::integration_drafts::build_integration_drafts_router},
      {"/api/v1/mobile-capture", routes::mobile_capture::build_mobile_capture_router},
      {"/api/v1/bulk-edit", routes::bulk_edit::build_bulk_edit_router},
      {"/api/v1/time-entries", routes::time_entries::build_time_entries_router},
      {"/api/v1/workbench", routes::workbench::build_workbench_router},
      {"/api/v1/scenarios", routes::scenarios::build_scenarios_router},
      {"/api/v1/integrity", routes::integrity::build_integrity_router},
      {"/api/v1/analysis", routes::analysis::build_analysis_router},
      {"/api/v1/custom-reports", routes::custom_reports::build_custom_reports_router},
      {"/api/v1/approvals", routes::approvals::build_approvals_router},
      {"/api/v1/groups", routes::groups::build_groups_router},
      {"/api/v1/client", routes::client_portal::build_client_portal_router},
      // The questions router carries its module words in its own paths:
      // "/transactions/:id/questions", "/questions/threads".
      {"/api/v1", routes::questions::build_questions_router},
      {"/api/v1/monitor", routes::monitor::build_monitor_router},
      {"/api/v1/kor", routes::kor::build_kor_router},
      {"/api/v1/bank/match-rules", routes::bank_rules::build_bank_match_rules_router},
      {"/api/v1/peppol", routes::peppol::build_peppol_router},
      {"/api/v1/budgets", routes::budgets::build_budgets_router},
      {"/api/v1/demo", routes::demo::build_demo_router},
      {"/api/v1/auth", routes::auth::build_auth_router},
  };
}

namespace {

// The company the query names (its first `company_id`), as the handlers read it.
std::optional<std::string> query_company_of(const http::Request& head) {
  std::vector<std::string> named = company_id_values(head.query);
  if (named.empty()) return std::nullopt;
  return std::move(named.front());
}

storage::Result<void> admit_restore_upload(const AppState& state, const http::Request& head) {
  auto ok = permissions::require_session_permission(state, head, "admin.settings");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

storage::Result<void> admit_bank_statement_upload(const AppState& state,
                                                  const http::Request& head) {
  auto ok = authorise(state, head, view_of(query_company_of(head)), "bank.import");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

storage::Result<void> admit_document_upload(const AppState& state, const http::Request& head) {
  auto company = resolve_request_context(state, head, view_of(query_company_of(head)));
  if (!company) return std::unexpected(std::move(company.error()));
  return routes::documents::require_upload_permission(state, head, *company);
}

// A phone capture works in the caller's own company, whatever the query says.
storage::Result<void> admit_capture_upload(const AppState& state, const http::Request& head) {
  auto company = resolve_request_context(state, head, std::nullopt);
  if (!company) return std::unexpected(std::move(company.error()));
  return routes::documents::require_upload_permission(state, head, *company);
}

constexpr std::size_t kDocumentUploadLimit =
    tallvane::documents::kMaxDocumentBytes + kMultipartFramingAllowance;
constexpr std::size_t kCaptureUploadLimit =
    tallvane::documents::kMaxCaptureBytes + kMultipartFramingAllowance;

// The largest document, Base64-encoded inside the JSON body of a bulk edit.
constexpr std::size_t kBulkEditBodyLimit =
    (tallvane::documents::kMaxDocumentBytes + 2) / 3 * 4 + kMultipartFramingAllowance;

constexpr UploadRoute kUploadRoutes[] = {
    {"POST", "/api/v1/settings/backup/restore", kRestoreUploadBodyLimit, true,
     admit_restore_upload},
    {"POST", "/api/v1/bank/parse", kBankStatementBodyLimit, true, admit_bank_statement_upload},
    {"POST", "/api/v1/xaf/import", kXafUploadBodyLimit, true, routes::xaf::admit_xaf_import},
    {"POST", "/api/v1/xaf/peek", kXafUploadBodyLimit, true, routes::xaf::admit_xaf_peek},
    {"POST", "/api/v1/documents", kDocumentUploadLimit, false, admit_document_upload},
    {"POST", "/api/v1/documents/", kDocumentUploadLimit, false, admit_document_upload},
    {"POST", "/api/v1/mobile-capture", kCaptureUploadLimit, false, admit_capture_upload},
    {"POST", "/api/v1/mobile-capture/", kCaptureUploadLimit, false, admit_capture_upload},
    {"POST", "/api/v1/client/upload", routes::client_portal::kClientUploadBodyLimit, true,
     routes::client_portal::admit_client_upload},
    // Preview and apply take the same body.
    {"POST", "/api/v1/bulk-edit/preview", kBulkEditBodyLimit, false,
     routes::bulk_edit::admit_bulk_edit_body},
    {"POST", "/api/v1/bulk-edit/apply", kBulkEditBodyLimit, false,
     routes::bulk_edit::admit_bulk_edit_body},
};

// The admission's last step, after the layers admitted the caller: the
// route's own check of the caller's rights.
http::Response admit_upload(const AppState& state, http::Request& head) {
  const UploadRoute* route = find_upload_route(head.method, head.path);
  // Any other route is asked only whether the credential signs someone in
  // (hold_bodies): the layers let it through.
  if (route == nullptr) return http::Response::empty(204);
  if (auto ok = route->check(state, head); !ok) return error_response(std::move(ok.error()));
  // The company whose share the upload takes: the one it works in; a route
  // that takes its company from elsewhere (a phone capture) counts as its
  // caller's own.
  auto company = resolve_request_context(state, head, view_of(query_company_of(head)));
  head.set_extension(UploadAdmitted{company ? *company : "caller:" + client_identity_key(head)});
  return http::Response::empty(204);
}

}  // namespace

ApiApplication build_api_application(AppState state, std::vector<ApiModule> modules,
                                     CorsSettings cors) {
  if (!state.audit && state.db) state.audit = std::make_shared<audit::AuditQueue>(state.db);
  if (!state.sessions) state.sessions = std::make_shared<permissions::SessionCache>();
  if (!state.export_builds) state.export_builds = new_export_builds();
  if (!state.heavy_reads) {
    const std::size_t readers =
        state.db ? state.db->max_connections() - state.db->kept_for_writers()
                 : storage::reading_connections();
    state.heavy_reads = std::make_shared<HeavyReads>(heavy_read_limits(readers));
  }
  if (!state.memory_budget) {
    state.memory_budget = std::make_shared<MemoryBudget>(MemoryBudget::server_limits());
  }
  if (!state.read_estimates) state.read_estimates = std::make_shared<ReadEstimates>();
  if (!state.caller_shares) {
    state.caller_shares = std::make_shared<CallerShares>(CallerShares::Limits{});
  }
  if (!state.export_downloads) {
    state.export_downloads = std::make_shared<CallerPlaces>(0, kExportDownloadsPerCaller);
  }
  if (!state.download_bytes) {
    state.download_bytes =
        std::make_shared<DownloadBytes>(kDownloadBytesAtOnce, temp_folder_disk_free());
  }
  const SharedState shared = std::make_shared<const AppState>(std::move(state));

  ApiApplication out;
  out.park = park_for_turns(shared);
  out.hold_body = hold_bodies(shared);
  out.ask_admission = ask_large_bodies(shared);
  out.hold_answer = hold_answers(shared);
  http::Router& api = out.router;
  for (const ApiModule& module : modules) api.nest(module.prefix, module.build(shared));

  // Each layer wraps everything added before it: the first runs innermost.
  api.layer(audit_layer(shared));
  api.layer(long_write_reports_layer(shared));
  api.layer(estimated_shares_layer(shared));
  api.layer(heavy_reads_layer(shared));
  api.layer(stop_when_gone_layer());
  api.layer(caller_share_layer(shared));
  api.layer(answer_memory_layer(shared));
  api.layer(auth_layer(shared));
  api.layer(fair_share_layer(shared));
  api.layer(cors_layer(cors));
  api.layer(tracing_layer());
  api.layer(security_headers_layer());

  // The same layers but the audit trail (nothing is done yet) around the
  // routes' checks.
  http::Router& admission = out.upload_admission;
  admission.fallback([shared](http::Request& head) { return admit_upload(*shared, head); });
  admission.layer(auth_layer(shared));
  admission.layer(cors_layer(std::move(cors)));
  // Its refusals are answers before the body, counted as those all are
  // (set_api_body_rules).
  admission.layer(tracing_layer(/*counts_refusals=*/false));
  admission.layer(security_headers_layer());
  return out;
}

ApiApplication build_api_application(AppState state) {
  const char* raw = std::getenv("TALLVANE_CORS_ORIGINS");
  CorsSettings cors = parse_cors_origins(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  return build_api_application(std::move(state), api_modules(), std::move(cors));
}

http::Router build_api_router(AppState state, std::vector<ApiModule> modules, CorsSettings cors) {
  return std::move(
      build_api_application(std::move(state), std::move(modules), std::move(cors)).router);
}

http::Router build_api_router(AppState state) {
  return std::move(build_api_application(std::move(state)).router);
}

const UploadRoute* find_upload_route(std::string_view method, std::string_view path) {
  for (const UploadRoute& route : kUploadRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

std::size_t api_body_limit(std::string_view method, std::string_view path) {
  const UploadRoute* route = find_upload_route(method, path);
  if (route != nullptr) return route->body_limit;
  return path.starts_with("/api/v1/auth/") ? kSmallBodyLimit : kDefaultBodyLimit;
}

bool api_spooled_body(std::string_view method, std::string_view path) {
  const UploadRoute* route = find_upload_route(method, path);
  return route != nullptr && route->spooled;
}

http::Response api_body_too_large(std::size_t limit) {
  const std::size_t mib = limit / (1024 * 1024);
  const std::string most = limit % (1024 * 1024) == 0 ? std::to_string(mib) + " MiB"
                                                      : std::to_string(limit / 1024) + " KiB";
  return coded_error_response(413,
                              "error.request.too_large|max_bytes=" + std::to_string(limit) +
                                  "&max_mb=" + std::to_string(mib),
                              "Request body too large: at most " + most);
}

std::size_t upload_pace_bytes(std::chrono::milliseconds window) {
  const auto bytes = static_cast<std::uint64_t>(kUploadPaceBytes) *
                     static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 1)) /
                     static_cast<std::uint64_t>(kUploadPaceWindow.count());
  return static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1));
}

void set_api_body_rules(http::ServerOptions& options, http::Handler admission,
                        std::chrono::milliseconds pace_grace) {
  options.default_body_limit = kDefaultBodyLimit;
  options.body_limit = api_body_limit;
  options.spool_body = api_spooled_body;
  options.too_large = api_body_too_large;
  // Refusals before the body (of its admission, its memory, the upload
  // places) are logged as the request log logs the others.
  options.early_answer = note_refusal;
  options.upload_min_bytes = upload_pace_bytes(options.upload_window);
  // Uploads waiting for a company's place block their admission (at most
  // kUploadsAtOnce of them at once); as many quick ones still run beside.
  options.max_admitting_bodies = std::max(options.max_admitting_bodies, 2 * kUploadsAtOnce);
  auto per_caller = std::make_shared<CallerPlaces>(0, kUploadsPerCaller);
  auto per_company = std::make_shared<CallerPlaces>(kUploadsAtOnce, kUploadsPerCompany, true);
  // An upload below the least pace gives its place to a person who holds
  // none: a stalled uploader never shuts a colleague out until his window
  // ends, and one at the pace never loses his place.
  per_company->take_from_slow(kUploadPlaceBytesPerSecond, pace_grace);
  per_company->keep_for_refused(kUploadRefusedDueBack);
  // Four colleagues' uploads at a phone's pace keep the company's places for
  // many minutes: a fifth who holds none is let in beside them.
  per_company->let_in_persons_holding_none();
  options.admit_body = [admission = std::move(admission), per_caller, per_company](
                           http::Request& head) -> std::optional<http::Response> {
    http::Response answer = admission(head);
    const UploadAdmitted* admitted = head.extension<UploadAdmitted>();
    if (admitted == nullptr && find_upload_route(head.method, head.path) == nullptr) {
      // A large body to an ordinary route from a credential not seen yet
      // (ask_large_bodies): refused only when the credential signs no one in
      // (or cannot be checked now); a company refusal waits for the body,
      // which may name another company. It takes no upload place.
      if (answer.status == 401 || answer.status == 429 || answer.status >= 500) return answer;
      head.set_extension(http::BodyHold{nullptr, true});
      return std::nullopt;
    }
    if (admitted == nullptr) return answer;
    auto busy = [](std::size_t limit) {
      http::Response r =
          coded_error_response(503, "error.upload.busy|limit=" + std::to_string(limit),
                               "Too many uploads at once; try again shortly");
      r.headers.set("retry-after", std::to_string(kUploadBusyRetryAfter.count()));
      return r;
    };
    // The caller is known only now, from what the authentication layer found.
    CallerPlaces::Entered mine = per_caller->enter(client_identity_key(head));
    if (!mine) return busy(mine.refusal.limit);
    // Every admitted body takes a place of its company's share, small ones
    // too: at the least pace a document takes its place as long as a
    // statement does, and a company's own uploads leave the others places.
    // Whose the places of the company are: its last is kept for a person
    // who holds none, so one person's uploads never shut out a colleague.
    // With none free it waits a while for one that may come (a slow upload's
    // whose grace ends meanwhile), holding only its own caller's place, and
    // never past the request's own deadline for its waits.
    auto progress = std::make_shared<http::BodyProgress>();
    auto until = std::chrono::steady_clock::now() + kUploadPlaceWait;
    if (const ReadWaitDeadline* set = head.extension<ReadWaitDeadline>()) {
      until = std::min(until, set->at);
    }
    CallerPlaces::Entered company =
        per_company->enter(admitted->company, client_identity_key(head), progress, until);
    if (!company) return busy(company.refusal.limit);
    // Held until the request is done; what the allocator kept of a large
    // body, its parse and its answer then goes back to the system, so
    // uploads handled on many threads in turn do not add up.
    const bool large = announced_body_bytes(head) >= kLargeUploadBytes;
    auto places = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        std::move(mine.place), std::move(company.place));
    head.set_extension(http::BodyHold{
        std::shared_ptr<void>(places.get(),
                              [places, large](void*) mutable {
                                places.reset();
                                if (large) platform::give_back_free_memory();
                              }),
        true, std::move(progress)});
    return std::nullopt;
  };
}

void install_api(http::Router& app, AppState state) {
  app.merge(build_api_router(std::move(state)));
}

}  // namespace tallvane::api
