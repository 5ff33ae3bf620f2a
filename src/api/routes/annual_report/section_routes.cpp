// The section routes and the proposed sections: each reads its record, checks
// the caller in its company, calls the annual_report component and answers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "annual_report/sections.hpp"
#include "annual_report/suggestions.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "api/routes/annual_report/section_routes.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace ar = tallvane::annual_report;

// Builds the JSON object for one section of the list answer. The member names are what clients
// read, so renaming one changes the interface.
core::json::Json annual_report_section_json(const ar::AnnualReportSection& s) {
  core::json::Json j = core::json::Json::object();
  j["id"] = s.id;
  j["company_id"] = s.company_id;
  j["parent"] = s.parent;
  j["sort_order"] = s.sort_order;
  j["label"] = s.label;
  j["show_detail"] = s.show_detail;
  j["calculated"] = s.calculated;
  // The formula is the one optional value here; when there is none the member is written as null
  // instead of being left out.
  core::json::set_or_null(j, "calculated_formula", s.calculated_formula);
  return j;
}

// Shared answer of the four changing routes: a status word and one number under a key the caller
// picks. For example, "created", "id" and 7 give {"status": "created", "id": 7}.
http::Response section_status_answer(std::string_view status, std::string_view key,
                                     std::int64_t value) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  j[std::string(key)] = value;
  return json_answer(j);
}

}  // namespace

http::Response list_annual_report_sections(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_SectionListQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto sections = ar::list_sections(*in->conn, in->company, in->in.parent);
  if (!sections) return error_response(std::move(sections.error()));
  // Starting from an array makes a company without sections answer [] and not null.
  core::json::Json list = core::json::Json::array();
  for (const ar::AnnualReportSection& s : *sections) list.push_back(annual_report_section_json(s));
  return json_answer(list);
}

http::Response create_annual_report_section(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateSectionBody);
  if (!body) return std::move(body.error());
  // Changing sections asks for the manage key, where listing them asks for the view key. The check
  // comes before the component call, so a refused caller changes nothing.
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  CreateSectionBody& b = in->in;
  // The texts are moved out of the body, so b.parent, b.label and b.calculated_formula must not be
  // read after this. value_or replaces empty fields only: a body with just parent and label gives
  // 0, true and false, while a sent show_detail of false stays false.
  ar::NewSection section{.parent = std::move(b.parent),
                         .label = std::move(b.label),
                         .sort_order = b.sort_order.value_or(0),
                         .show_detail = b.show_detail.value_or(true),
                         .calculated = b.calculated.value_or(false),
                         .calculated_formula = std::move(b.calculated_formula)};
  auto id = ar::create_section(*in->conn, in->company, section);
  if (!id) return error_response(std::move(id.error()));
  return section_status_answer("created", "id", *id);
}

// The answer repeats the id from the request and not the stored section, so a client that needs
// the new values has to list the sections again.
http::Response update_annual_report_section(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateSectionBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // The changes are passed on as read, with no defaults filled in; a default here would overwrite
  // a stored value the caller did not mention.
  if (auto ok = ar::update_section(*in->conn, in->company, in->in.id, in->in.changes); !ok)
    return error_response(std::move(ok.error()));
  return section_status_answer("updated", "id", in->in.id);
}

// The id comes from the query and not from a body, and is still available for the answer because
// only the record as a whole was moved, into in.
http::Response delete_annual_report_section(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_SectionDeleteQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = ar::delete_section(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  return section_status_answer("deleted", "id", in->in.id);
}

http::Response reorder_annual_report_sections(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ReorderBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = ar::reorder_sections(*in->conn, in->company, in->in.items); !ok)
    return error_response(std::move(ok.error()));
  // The count is the number of items sent, not of rows changed: three items answer 3, even if a
  // section already had that position.
  return section_status_answer("reordered", "count",
                               static_cast<std::int64_t>(in->in.items.size()));
}

// Asks for the view key only, and returns the suggestions to the caller without passing them to
// any call that stores them.
http::Response suggest_mappings(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto suggestions = ar::suggest_section_mappings(*in->conn, in->company);
  if (!suggestions) return error_response(std::move(suggestions.error()));
  // The answer is an object keyed by account id, so a client can look up an account directly. With
  // no suggestions it is {}.
  core::json::Json by_account = core::json::Json::object();
  for (const ar::SectionSuggestion& s : *suggestions) {
    core::json::Json j = core::json::Json::object();
    j["section_id"] = s.section_id;
    j["section_label"] = s.section_label;
    j["confidence"] = s.confidence;
    j["reason"] = s.reason;
    // Each account has one entry: if the list held two suggestions for the same account, the later
    // one would replace the earlier.
    by_account[s.account_id] = std::move(j);
  }
  return json_answer(by_account);
}

}  // namespace tallvane::api::routes::annual_report
