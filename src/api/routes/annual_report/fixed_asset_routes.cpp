// The fixed-asset handlers: each reads its record, checks the caller in its
// company, calls the fixed_assets component and answers.
#include "api/routes/annual_report/fixed_asset_routes.hpp"

#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "core/json_write.hpp"
#include "fixed_assets/kia.hpp"
#include "fixed_assets/register.hpp"
#include "fixed_assets/schedule.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace fa = tallvane::fixed_assets;
using core::json::Json;

// Absent optional fields go out as explicit nulls, so a client finds the same keys on each asset.
// The price and residual value are passed on as the register holds them, while the schedule lines
// below convert theirs with to_string.
Json fixed_asset_json(const fa::FixedAsset& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["company_id"] = a.company_id;
  j["description"] = a.description;
  core::json::set_or_null(j, "category", a.category);
  j["purchase_date"] = a.purchase_date;
  j["purchase_price"] = a.purchase_price;
  j["depreciation_method"] = a.depreciation_method;
  j["depreciation_years"] = a.depreciation_years;
  core::json::set_or_null(j, "asset_account_id", a.asset_account_id);
  core::json::set_or_null(j, "accumulated_depreciation_account_id",
                          a.accumulated_depreciation_account_id);
  core::json::set_or_null(j, "expense_account_id", a.expense_account_id);
  core::json::set_or_null(j, "disposed_date", a.disposed_date);
  j["residual_value"] = a.residual_value;
  core::json::set_or_null(j, "notes", a.notes);
  return j;
}

// Flattens the line's nested depreciation result into the same object as the asset's own fields,
// so the client sees one level. Amounts go out through to_string and so reach the client as text,
// not as JSON numbers.
Json depreciation_line_json(const fa::DepreciationLine& line) {
  Json j = Json::object();
  j["asset_id"] = line.asset_id;
  j["description"] = line.description;
  core::json::set_or_null(j, "category", line.category);
  j["purchase_date"] = line.purchase_date;
  j["purchase_price"] = line.purchase_price.to_string();
  j["residual_value"] = line.residual_value.to_string();
  j["depreciation_method"] = line.depreciation_method;
  j["depreciation_years"] = line.depreciation_years;
  j["depreciation_this_year"] = line.depreciation.depreciation_this_year.to_string();
  j["accumulated_depreciation"] = line.depreciation.accumulated_depreciation.to_string();
  j["book_value_end_of_year"] = line.depreciation.book_value_end_of_year.to_string();
  j["months_in_year"] = line.depreciation.months_in_year;
  j["fully_depreciated"] = line.depreciation.fully_depreciated;
  return j;
}

// Serves both lists of the deduction answer. The disposal date appears only when the caller asks
// for it and the asset has one; otherwise the key is left out, unlike the nulls used for register
// assets.
Json kia_asset_json(const fa::KiaAsset& asset, bool with_disposal) {
  Json j = Json::object();
  j["id"] = asset.id;
  j["description"] = asset.description;
  j["purchase_date"] = asset.purchase_date;
  j["purchase_price"] = asset.purchase_price.to_string();
  if (with_disposal && asset.disposed_date) j["disposed_date"] = asset.disposed_date->to_string();
  return j;
}

// The short answer shared by create, update and delete. A null id means the key is left out; a
// given id is copied, so the pointer need only stay valid during the call.
Json fixed_asset_status(std::string_view status, const std::string* id) {
  Json j = Json::object();
  j["status"] = status;
  if (id != nullptr) j["id"] = *id;
  return j;
}

http::Response list_fixed_assets(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_FixedAssetListQuery);
  // The reader's error is already a finished response and is returned as it stands. Errors from
  // the component calls further down are not, and pass through error_response first.
  if (!q) return std::move(q.error());
  // Checks the caller's key and yields three things together: the connection, the resolved company
  // and the record itself. The record is moved in, so from here on it is read through in->in and
  // no longer through q.
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto assets = fa::list_fixed_assets(*in->conn, in->company,
                                      {.category = in->in.category, .year = in->in.year});
  if (!assets) return error_response(std::move(assets.error()));
  // Starts as an array, so a company without matching assets gets an empty list and not null.
  Json list = Json::array();
  for (const fa::FixedAsset& a : *assets) list.push_back(fixed_asset_json(a));
  return json_answer(list);
}

namespace {

// The register's fields of a create or update body, which name them alike
// (a create's required, an update's each optional).
template <class Fields, class Body>
Fields asset_fields_of(Body& b) {
  // One template fills both the create and the update type, so a field added to one must exist in
  // the other and in both bodies. Designated initialisers must also follow the declaration order
  // of both types, or this stops compiling. The strings are moved out, which leaves the body's
  // copies unusable afterwards; the company and id of the body are not touched here.
  return Fields{
      .description = std::move(b.description),
      .category = std::move(b.category),
      .purchase_date = std::move(b.purchase_date),
      .purchase_price = std::move(b.purchase_price),
      .depreciation_method = std::move(b.depreciation_method),
      .depreciation_years = b.depreciation_years,
      .asset_account_id = std::move(b.asset_account_id),
      .accumulated_depreciation_account_id = std::move(b.accumulated_depreciation_account_id),
      .expense_account_id = std::move(b.expense_account_id),
      .disposed_date = std::move(b.disposed_date),
      .residual_value = std::move(b.residual_value),
      .notes = std::move(b.notes)};
}

}  // namespace

http::Response create_fixed_asset(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateFixedAssetBody);
  if (!body) return std::move(body.error());
  // The body has to be parsed before the access check, because it is the body that names the
  // company to check.
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // A reference into the scoped request, so the moves in asset_fields_of empty the record held
  // there and no second copy is made.
  CreateFixedAssetBody& b = in->in;
  const auto asset = asset_fields_of<fa::NewFixedAsset>(b);
  // The company goes in as its own argument, taken from the scope check, so the asset lands in the
  // company the caller was cleared for.
  auto id = fa::create_fixed_asset(*in->conn, in->company, asset);
  if (!id) return error_response(std::move(id.error()));
  // The new id is known only from the component's result, so the answer is built after the create
  // has succeeded.
  return json_answer(fixed_asset_status("created", &*id));
}

http::Response update_fixed_asset(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateFixedAssetBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  UpdateFixedAssetBody& b = in->in;
  // Unlike a create, the fields here may each be absent, and that absence is carried over
  // unchanged into the changes handed to the component.
  const auto changes = asset_fields_of<fa::FixedAssetChanges>(b);
  // The resolved company is passed along with the id, so the component has both when it looks for
  // the asset; the id by itself does not say which company the caller was cleared for.
  if (auto ok = fa::update_fixed_asset(*in->conn, in->company, b.id, changes); !ok)
    return error_response(std::move(ok.error()));
  // Reading b.id is still valid here, because asset_fields_of moves the register fields but leaves
  // the id alone. Moving the id there would make this answer return an unspecified string.
  return json_answer(fixed_asset_status("updated", &b.id));
}

http::Response delete_fixed_asset(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_FixedAssetDeleteQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // The result carries no value, only success or an error, so it is scoped to this test.
  if (auto ok = fa::delete_fixed_asset(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  // Passes null for the id, so the answer holds the status alone.
  return json_answer(fixed_asset_status("deleted", nullptr));
}

// Although mounted as a POST, this takes its input from the query and asks for the view key, not
// the manage key. The totals come from the component and are not summed again here, so they can't
// drift from the lines through a second calculation.
http::Response calculate_depreciation(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DepreciationQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto schedule = fa::calculate_depreciation_schedule(*in->conn, in->company, in->in.year);
  if (!schedule) return error_response(std::move(schedule.error()));
  Json lines = Json::array();
  for (const fa::DepreciationLine& line : schedule->lines)
    lines.push_back(depreciation_line_json(line));
  Json j = Json::object();
  j["year"] = in->in.year;
  j["company_id"] = in->company;
  j["total_depreciation"] = schedule->total_depreciation.to_string();
  j["total_accumulated"] = schedule->total_accumulated.to_string();
  j["total_book_value"] = schedule->total_book_value.to_string();
  // Counts the lines of the schedule, so an asset the component leaves out of the schedule is not
  // counted. The cast turns the unsigned size into the signed integer type used for JSON counts.
  j["asset_count"] = static_cast<std::int64_t>(schedule->lines.size());
  j["schedule"] = std::move(lines);
  return json_answer(j);
}

// Lists the assets and the deduction separately, because the deduction itself may be missing while
// the lists still stand. The answer then remains a success, with a null in place of the deduction.
http::Response calculate_kia(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_KiaQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto kia = fa::calculate_kia(*in->conn, in->company, in->in.year);
  if (!kia) return error_response(std::move(kia.error()));
  Json qualifying = Json::array();
  // These rows are built without the disposal date, even when the asset has one; only the
  // candidates below carry it.
  for (const fa::KiaAsset& a : kia->qualifying_assets)
    qualifying.push_back(kia_asset_json(a, false));
  Json candidates = Json::array();
  for (const fa::KiaAsset& a : kia->disposal_candidates)
    candidates.push_back(kia_asset_json(a, true));
  Json j = Json::object();
  j["year"] = in->in.year;
  j["company_id"] = in->company;
  j["total_investment"] = kia->total_investment.to_string();
  // Derived from the same list that is sent, so with three qualifying assets the count is 3 and
  // the array has three rows.
  j["qualifying_count"] = static_cast<std::int64_t>(kia->qualifying_assets.size());
  j["qualifying_assets"] = std::move(qualifying);
  // Holds a value only when the component produced a deduction. The nested object carries its own
  // rates year and investment total, which are sent as given and not replaced by the requested
  // year or the outer total.
  if (kia->kia) {
    Json r = Json::object();
    r["rates_year"] = kia->kia->rates_year;
    r["total_investment"] = kia->kia->total_investment.to_string();
    r["kia_amount"] = kia->kia->kia_amount.to_string();
    r["rate_description"] = kia->kia->rate_description;
    r["source"] = kia->kia->source;
    j["kia"] = std::move(r);
  } else {
    // An explicit null keeps the key present, so a client can test its value without first testing
    // whether it exists.
    j["kia"] = nullptr;
  }
  // Taken from the same optional as the branch above, so it is true exactly when the deduction is
  // an object and false when it is null.
  j["kia_available"] = kia->kia.has_value();
  j["disposal_candidates"] = std::move(candidates);
  j["min_investment_per_asset"] = fa::kKiaMinInvestmentPerAsset;
  return json_answer(j);
}

}  // namespace

// Binds the shared state to each handler, which the router then calls with only the request. The
// list and the create share one path and are told apart by method.
void add_fixed_asset_routes(http::Router& r, const SharedState& state) {
  r.get("/fixed-assets", with_state(state, list_fixed_assets));
  r.post("/fixed-assets", with_state(state, create_fixed_asset));
  r.put("/fixed-assets/update", with_state(state, update_fixed_asset));
  r.del("/fixed-assets/delete", with_state(state, delete_fixed_asset));
  r.post("/fixed-assets/calculate-depreciation", with_state(state, calculate_depreciation));
  r.get("/fixed-assets/kia", with_state(state, calculate_kia));
}

}  // namespace tallvane::api::routes::annual_report
