// The trial-balance upload: a brugstaat workbook and an optional proposal
// configuration in, the sheet's columns, rows and the proposed
// opening-balance corrections out. Stores nothing and books nothing.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/routes/journals/journals_router.hpp"
#include "core/text.hpp"
#include "http/multipart.hpp"
#include "journal/fiscal_calendar.hpp"
#include "sheets/brugstaat.hpp"

namespace tallvane::api::routes::journals {

using core::json::Json;

namespace {

// A workbook larger than this is refused before it is unpacked.
constexpr std::size_t kMaxWorkbookBytes = 10u * 1024 * 1024;

Json parse_error(std::string text) {
  Json j = Json::object();
  j["status"] = "parse_error";
  j["error"] = std::move(text);
  return j;
}

}  // namespace

http::Response parse_saldibalans(const AppState& state, http::Request& request) {
  auto parts = http::read_multipart(request);
  if (!parts) {
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return http::Response::text(400, std::string(parts.error().message()));
    }
  }
  // The company whose fiscal year the proposal is dated in: the query's.
  auto company = resolve_request_context(state, request, requested_company(request.query));
  if (!company) return error_response(std::move(company.error()));
  if (!parts) {
    return error_response(
        storage::DomainError::validation("multipart: " + std::string(parts.error().message())));
  }
  std::optional<std::string> file;
  std::optional<std::string> config;
  for (http::MultipartPart& part : *parts) {
    if (part.name == "file") {
      file = std::move(part.data);
    } else if (part.name == "config") {
      if (!core::trim(part.data).empty()) config = std::move(part.data);
    }
  }
  if (!file) return error_response(storage::DomainError::validation("error.no_file_uploaded"));
  if (file->size() > kMaxWorkbookBytes) {
    return error_response(storage::DomainError::validation("error.upload.too_large|max=" +
                                                           std::to_string(kMaxWorkbookBytes)));
  }
  auto sheet = sheets::read_brugstaat_workbook(std::move(*file));
  if (!sheet) return json_answer(parse_error(sheet.error()));
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  // Without a year in the sheet: the fiscal year before today's.
  auto today = journal::fiscal_period_of(**conn, *company, state.clock->local_today());
  if (!today) return error_response(std::move(today.error()));
  sheets::ProposalConfig cfg;
  cfg.fiscal_year = sheet->detected_year.value_or(today->fiscal_year - 1);
  if (config) {
    auto read = core::json::read_text(*config, sheets::read_proposal_config);
    if (!read)
      return json_answer(parse_error("invalid config json: " + read.error().located_message()));
    cfg = std::move(*read);
  }
  // The corrections are dated the fiscal year's own first and last day
  // unless the configuration names days.
  auto days = journal::fiscal_year_days_of(**conn, *company, cfg.fiscal_year);
  if (!days) return error_response(std::move(days.error()));
  if (!cfg.date_correctie || cfg.date_correctie->empty()) {
    cfg.date_correctie = days->first_day.to_string();
  }
  if (!cfg.date_vjp || cfg.date_vjp->empty()) cfg.date_vjp = days->last_day.to_string();
  const sheets::Proposal proposal = sheets::build_brugstaat_proposal(*sheet, cfg);
  Json answer = Json::object();
  answer["status"] = "ok";
  if (sheet->detected_year) {
    answer["fiscal_year"] = *sheet->detected_year;
  } else {
    answer["fiscal_year"] = nullptr;
  }
  sheets::serialize_column_mapping(answer["columns"], sheet->mapping);
  answer["rows"] = Json::array();
  for (const auto& row : sheet->rows) {
    Json j;
    sheets::serialize_account_row(j, row);
    answer["rows"].push_back(std::move(j));
  }
  sheets::serialize_proposal(answer["proposal"], proposal);
  answer["warnings"] = sheet->warnings;
  Json echoed = Json::object();
  echoed["fiscal_year"] = cfg.fiscal_year;
  echoed["tegen_rek_correctie"] = cfg.tegen_rek_correctie.value_or("99997");
  echoed["tegen_rek_vjp"] = cfg.tegen_rek_vjp.value_or("99998");
  echoed["date_correctie"] = *cfg.date_correctie;
  echoed["date_vjp"] = *cfg.date_vjp;
  echoed["include_correctie"] = cfg.include_correctie;
  echoed["include_vjp"] = cfg.include_vjp;
  answer["config"] = std::move(echoed);
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::journals
