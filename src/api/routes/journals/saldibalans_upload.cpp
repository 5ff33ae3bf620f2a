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
  if (auto context = resolve_request_context(state, request, std::nullopt); !context) {
    return error_response(std::move(context.error()));
  }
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
  const std::int32_t default_year =
      sheet->detected_year.value_or(state.clock->local_today().year() - 1);
  sheets::ProposalConfig cfg;
  cfg.fiscal_year = default_year;
  if (config) {
    auto read = core::json::read_text(*config, sheets::read_proposal_config);
    if (!read)
      return json_answer(parse_error("invalid config json: " + read.error().located_message()));
    cfg = std::move(*read);
  }
  const sheets::Proposal proposal = sheets::build_brugstaat_proposal(*sheet, cfg);
  const std::string year = std::to_string(cfg.fiscal_year);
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
  echoed["date_correctie"] = cfg.date_correctie.value_or(year + "-01-01");
  echoed["date_vjp"] = cfg.date_vjp.value_or(year + "-12-31");
  echoed["include_correctie"] = cfg.include_correctie;
  echoed["include_vjp"] = cfg.include_vjp;
  answer["config"] = std::move(echoed);
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::journals
