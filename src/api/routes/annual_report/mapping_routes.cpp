// The placing, template, auto-assign and reclassification routes: each reads
// its record, checks the caller in each company it names, calls the
// annual_report component and answers.
#include "api/routes/annual_report/mapping_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "annual_report/auto_assign.hpp"
#include "annual_report/reclassify.hpp"
#include "annual_report/section_accounts.hpp"
#include "annual_report/template.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace ar = tallvane::annual_report;

// Echoes the company on each row. A missing sub-label goes out as null, so the row's set of keys
// stays the same.
core::json::Json section_account_json(const ar::SectionAccount& m) {
  core::json::Json j = core::json::Json::object();
  j["section_id"] = m.section_id;
  j["company_id"] = m.company_id;
  j["account_id"] = m.account_id;
  core::json::set_or_null(j, "sub_label", m.sub_label);
  j["sort_order"] = m.sort_order;
  return j;
}

// Sends the balance twice: signed, and without its sign for display. A net balance of -1250 has
// net_abs 1250, and a balance of 1250 gives the same net_abs. The current section may be null, for
// an account that has none, while the suggested section is set on each row.
core::json::Json reclassify_item_json(const ar::ReclassifySuggestion& s) {
  core::json::Json j = core::json::Json::object();
  j["account_id"] = s.account_id;
  j["description"] = s.description;
  j["account_type"] = s.account_type;
  j["net_balance"] = s.net_balance.to_string();
  j["net_abs"] = s.net_balance.abs().to_string();
  core::json::set_or_null(j, "current_section_id", s.current_section_id);
  core::json::set_or_null(j, "current_section_label", s.current_section_label);
  j["suggested_section_id"] = s.suggested_section_id;
  j["suggested_section_label"] = s.suggested_section_label;
  j["suggested_section_parent"] = s.suggested_section_parent;
  j["matched_keyword"] = s.matched_keyword;
  return j;
}

}  // namespace

http::Response list_section_accounts(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_SectionAccountListQuery);
  if (!q) return std::move(q.error());
  // Takes over the record and gives back connection, resolved company and record in one value. Its
  // error is already a response, so it is returned without error_response.
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto mappings = ar::list_section_accounts(*in->conn, in->company, in->in.section_id);
  if (!mappings) return error_response(std::move(mappings.error()));
  // An array from the start, so no placements gives an empty list and not null.
  core::json::Json list = core::json::Json::array();
  for (const ar::SectionAccount& m : *mappings) list.push_back(section_account_json(m));
  return json_answer(list);
}

// The right is checked against the body's company, so the body is parsed first. The placement then
// takes the company from the scope check, not the raw one from the body.
http::Response add_section_account(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_AddSectionAccountBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  AddSectionAccountBody& b = in->in;
  // Only the sub-label is moved. The section and account ids are copied, because the answer below
  // reads them from the body again after the write.
  ar::SectionAccountPlacement placement{.section_id = b.section_id,
                                        .company_id = in->company,
                                        .account_id = b.account_id,
                                        .sub_label = std::move(b.sub_label),
                                        .sort_order = b.sort_order};
  if (auto ok = ar::add_section_account(*in->conn, placement); !ok)
    return error_response(std::move(ok.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "added";
  j["section_id"] = b.section_id;
  j["account_id"] = b.account_id;
  return json_answer(j);
}

// Uses authorise directly in place of scope_request, since one request may name several companies
// and scope_request settles just one. The work falls in two phases: build all placements in
// memory, then take a connection and hand them over in a single call. A refusal in the first phase
// therefore leaves nothing half applied.
http::Response bulk_map_section_accounts(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BulkMappingBody);
  if (!body) return std::move(body.error());
  // Every company the body names passes the caller's check before anything
  // is read: the body's own, then each item's.
  auto body_company = authorise(state, request, view_of(body->company_id), kAnnualReportManageKey);
  if (!body_company) return error_response(std::move(body_company.error()));
  std::vector<ar::SectionAccountPlacement> placements;
  // Reserves room for one placement per item, which avoids regrowing the vector in the loop. An
  // empty list skips the loop and passes an empty vector on.
  placements.reserve(body->mappings.size());
  for (BulkMappingItem& item : body->mappings) {
    // Starts from a copy of the body's company, because later items may need it again. If the body
    // resolves to A and the items name nothing, B and nothing, the placements go to A, B and A.
    std::string company = *body_company;
    if (item.company_id) {
      auto item_company = authorise(state, request, *item.company_id, kAnnualReportManageKey);
      // The first item that is refused ends the whole request; the placements gathered so far are
      // simply dropped.
      if (!item_company) return error_response(std::move(item_company.error()));
      company = std::move(*item_company);
    }
    // The item is moved from, since it is not read again. The section id and sort order are
    // copied.
    placements.push_back({.section_id = item.section_id,
                          .company_id = std::move(company),
                          .account_id = std::move(item.account_id),
                          .sub_label = std::move(item.sub_label),
                          .sort_order = item.sort_order});
  }
  // Taken only after the last company check, so no connection is held here while the checks run,
  // and a refused request never reaches this step.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The first star unwraps the result, the second the connection handle inside it.
  auto count = ar::bulk_map_section_accounts(**conn, placements);
  if (!count) return error_response(std::move(count.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "applied";
  // The number the component reports, not the number of items received.
  j["count"] = *count;
  return json_answer(j);
}

// Company, section and account together pick out the placement, with the company taken from the
// scope check. The answer gives only the status, as the client already knows the ids it sent.
http::Response delete_section_account(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_SectionAccountDeleteQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  if (auto ok =
          ar::delete_section_account(*in->conn, in->company, in->in.section_id, in->in.account_id);
      !ok)
    return error_response(std::move(ok.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "removed";
  return json_answer(j);
}

// The legal form is handed to the component unchecked by this handler, so a form it does not
// accept comes back through the component's error. On success the form is echoed next to the
// numbers of sections and texts created.
http::Response apply_annual_report_template(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ApplyTemplateQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  auto applied = ar::apply_annual_report_template(*in->conn, in->company, in->in.legal_form);
  if (!applied) return error_response(std::move(applied.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "applied";
  j["legal_form"] = in->in.legal_form;
  j["sections_created"] = applied->sections_created;
  j["texts_created"] = applied->texts_created;
  return json_answer(j);
}

// The body is needed only for its company. The three counters keep apart accounts newly placed,
// accounts left alone because they already had a place, and accounts for which no match was found.
http::Response auto_assign_section_mappings(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, records::read_CompanyBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  auto result = ar::auto_assign_section_mappings(*in->conn, in->company);
  if (!result) return error_response(std::move(result.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "ok";
  j["added"] = result->added;
  j["skipped_already_mapped"] = result->skipped_already_mapped;
  j["skipped_no_match"] = result->skipped_no_match;
  return json_answer(j);
}

http::Response suggest_reclassifications(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ReclassifyQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  // A clock held in the state takes precedence over the system clock, so a test can fix what
  // counts as today. The day is read as a UTC date, which near midnight can differ from the local
  // one.
  const core::Clock& clock = state.clock ? *state.clock : core::system_clock();
  // Without a year: the company's fiscal year of today.
  auto today = journal::fiscal_period_of(*in->conn, in->company, clock.now().utc_date());
  if (!today) return error_response(std::move(today.error()));
  // A year in the query wins: with 2023 given the answer is for 2023, and without one a company
  // whose current fiscal year is 2025 gets 2025. It is this chosen year, not the query's, that the
  // component receives and the answer reports.
  const std::int32_t year = in->in.fiscal_year.value_or(today->fiscal_year);
  auto items = ar::suggest_reclassifications(*in->conn, in->company, year);
  if (!items) return error_response(std::move(items.error()));
  core::json::Json list = core::json::Json::array();
  for (const ar::ReclassifySuggestion& s : *items) list.push_back(reclassify_item_json(s));
  core::json::Json j = core::json::Json::object();
  j["fiscal_year"] = year;
  // Taken from the component's list, which is still intact here; only the JSON array is moved, on
  // the next line.
  j["count"] = static_cast<std::int64_t>(items->size());
  j["items"] = std::move(list);
  return json_answer(j);
}

// These handlers have external linkage and are declared in the header, so a changed signature must
// be changed there too. The list and the add share a path and differ by method.
void add_annual_report_mapping_routes(http::Router& router, const SharedState& state) {
  router.get("/sections/accounts", with_state(state, list_section_accounts));
  router.post("/sections/accounts", with_state(state, add_section_account));
  router.del("/sections/accounts/delete", with_state(state, delete_section_account));
  router.post("/sections/accounts/bulk", with_state(state, bulk_map_section_accounts));
  router.get("/reclassify-suggestions", with_state(state, suggest_reclassifications));
  router.post("/auto-assign-mappings", with_state(state, auto_assign_section_mappings));
  router.post("/apply-template", with_state(state, apply_annual_report_template));
}

}  // namespace tallvane::api::routes::annual_report
