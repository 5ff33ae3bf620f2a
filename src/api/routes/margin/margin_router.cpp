// The margin routes: each reads its record, resolves the company for the
// caller with the key it needs, calls one function of the margin component
// and answers.
#include "api/routes/margin/margin_router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/margin/margin_records.hpp"
#include "core/json_write.hpp"
#include "margin/margin_vat.hpp"
#include "margin/register.hpp"

namespace tallvane::api::routes::margin {

namespace {

namespace mg = tallvane::margin;
using core::json::Json;

// The one JSON form of a good, shared by the list, the single good and the report, so a change
// here shows in all three.
Json margin_good_json(const mg::MarginGood& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["company_id"] = g.company_id;
  j["description"] = g.description;
  j["purchase_date"] = g.purchase_date;
  j["purchase_price"] = g.purchase_price;
  // Members that may be missing go out as null instead of being dropped, so clients find the same
  // members for every good.
  core::json::set_or_null(j, "purchase_relation_id", g.purchase_relation_id);
  core::json::set_or_null(j, "purchase_transaction_id", g.purchase_transaction_id);
  core::json::set_or_null(j, "sale_date", g.sale_date);
  core::json::set_or_null(j, "sale_price", g.sale_price);
  core::json::set_or_null(j, "sale_relation_id", g.sale_relation_id);
  core::json::set_or_null(j, "sale_transaction_id", g.sale_transaction_id);
  j["status"] = g.status;
  j["category"] = g.category;
  j["created_at"] = g.created_at;
  // Both figures are taken from the record as the margin component supplied them; nothing is
  // calculated here.
  core::json::set_or_null(j, "margin", g.margin);
  core::json::set_or_null(j, "vat_on_margin", g.vat_on_margin);
  return j;
}

http::Response list_margin_goods(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MarginGoodsQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMarginReadKey);
  if (!in) return std::move(in.error());
  // The filters are moved out of the record, so `in->in` must not be read for them afterwards. The
  // company and the connection are separate members and stay usable.
  auto goods = mg::list_margin_goods(*in->conn, in->company,
                                     {.status = std::move(in->in.status),
                                      .category = std::move(in->in.category),
                                      .date_from = std::move(in->in.date_from),
                                      .date_to = std::move(in->in.date_to)});
  if (!goods) return error_response(std::move(goods.error()));
  Json list = Json::array();
  for (const mg::MarginGood& g : *goods) list.push_back(margin_good_json(g));
  return json_answer(list);
}

http::Response get_margin_good(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MarginIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMarginReadKey);
  if (!in) return std::move(in.error());
  // The lookup gets the resolved company together with the id, not the id alone.
  auto good = mg::get_margin_good(*in->conn, in->company, in->in.id);
  if (!good) return error_response(std::move(good.error()));
  return json_answer(margin_good_json(*good));
}

// Registers a purchased good and, on request, books the purchase. The company comes from the body,
// so the body has to be read before the rights can be checked.
http::Response create_margin_good(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateGoodBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kMarginWriteKey);
  if (!company) return error_response(std::move(company.error()));
  // No pooled connection held: a booked purchase takes the booking service's.
  auto created =
      mg::create_margin_good(*state.db, *company,
                             {.description = std::move(body->description),
                              .purchase_date = std::move(body->purchase_date),
                              .purchase_price = std::move(body->purchase_price),
                              .purchase_relation_id = std::move(body->purchase_relation_id),
                              .category = std::move(body->category),
                              .auto_book = body->auto_book.value_or(false),
                              .payment_account = std::move(body->payment_account),
                              .journal_id = std::move(body->journal_id),
                              .requester = current_user_id(request)});
  if (!created) return error_response(std::move(created.error()));
  Json j = Json::object();
  j["status"] = "created";
  j["id"] = created->id;
  // Null when the result carries no transaction, so a client can tell whether a booking came with
  // the good.
  core::json::set_or_null(j, "transaction_id", created->transaction_id);
  return json_answer(j);
}

// Sells a good. Like create, it hands on the database instead of a connection, and passes the
// current user along as the requester.
http::Response sell_margin_good(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SellGoodBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kMarginWriteKey);
  if (!company) return error_response(std::move(company.error()));
  auto sold = mg::sell_margin_good(*state.db, *company,
                                   {.good_id = body->good_id,
                                    .sale_date = std::move(body->sale_date),
                                    .sale_price = std::move(body->sale_price),
                                    .sale_relation_id = std::move(body->sale_relation_id),
                                    .payment_account = std::move(body->payment_account),
                                    .journal_id = std::move(body->journal_id),
                                    .requester = current_user_id(request)});
  if (!sold) return error_response(std::move(sold.error()));
  Json j = Json::object();
  j["status"] = "sold";
  j["id"] = body->good_id;
  j["transaction_id"] = sold->transaction_id;
  // The figures come back as amounts and are written as decimal text, so no cent is lost to
  // floating point on the way to the client.
  j["margin"] = sold->figures.margin.to_string();
  j["vat_on_margin"] = sold->figures.vat_on_margin.to_string();
  return json_answer(j);
}

http::Response write_off_margin_good(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_WriteOffBody);
  if (!body) return std::move(body.error());
  // The body moves into the scope here; from this line on, its values are read through `in->in`,
  // not through `body`.
  auto in = scope_request(state, request, std::move(*body), kMarginWriteKey);
  if (!in) return std::move(in.error());
  // Works on the scope's connection, unlike create and sell. Just the id goes to the component:
  // the `reason` in the body has no effect on the write-off.
  if (auto ok = mg::write_off_margin_good(*in->conn, in->company, in->in.good_id); !ok) {
    return error_response(std::move(ok.error()));
  }
  Json j = Json::object();
  j["status"] = "written_off";
  j["id"] = in->in.good_id;
  return json_answer(j);
}

// Reports one fiscal year, or a quarter of it when one is sent. The quarter is passed on unchecked
// by this handler, empty included, and the component's error is answered if it refuses.
http::Response get_margin_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MarginReportQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMarginReadKey);
  if (!in) return std::move(in.error());
  auto report = mg::margin_report(*in->conn, in->company, in->in.fiscal_year, in->in.quarter);
  if (!report) return error_response(std::move(report.error()));
  Json items = Json::array();
  for (const mg::MarginGood& g : report->items) items.push_back(margin_good_json(g));
  Json j = Json::object();
  j["period"] = report->period;
  j["method"] = report->method;
  // The report's totals are amounts and need to_string, whereas the goods in `items` already hold
  // values ready for JSON.
  j["total_purchases"] = report->total_purchases.to_string();
  j["total_sales"] = report->total_sales.to_string();
  j["total_margin"] = report->total_margin.to_string();
  j["total_vat"] = report->total_vat.to_string();
  j["goods_in_stock"] = report->goods_in_stock;
  // Counted from the listed goods, so it always equals the length of `items`: three listed goods
  // give 3. The cast turns the unsigned size into the signed 64-bit number used in the JSON.
  j["goods_sold"] = static_cast<std::int64_t>(report->items.size());
  j["items"] = std::move(items);
  return json_answer(j);
}

// Lists the totals per period of one fiscal year, in the order the component returns them. A year
// without rows gives an empty array, not an error.
http::Response get_margin_period_totals(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MarginPeriodTotalsQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kMarginReadKey);
  if (!in) return std::move(in.error());
  auto rows = mg::margin_period_totals(*in->conn, in->company, in->in.fiscal_year);
  if (!rows) return error_response(std::move(rows.error()));
  Json list = Json::array();
  for (const mg::PeriodTotalRow& r : *rows) {
    Json j = Json::object();
    j["fiscal_year"] = r.fiscal_year;
    j["period_number"] = r.period_number;
    // Passed on as the row holds them, without the to_string that the report's totals need.
    j["total_purchases"] = r.total_purchases;
    j["total_sales"] = r.total_sales;
    j["margin"] = r.margin;
    j["vat_on_margin"] = r.vat_on_margin;
    list.push_back(std::move(j));
  }
  return json_answer(list);
}

}  // namespace

// Paths are relative to the prefix the router is mounted under. None has a parameter: the good is
// named in the query or the body, so fixed paths such as /goods/get and /goods/sell can't be
// mistaken for an id.
http::Router build_margin_router(const SharedState& state) {
  http::Router r;
  r.get("/goods", with_state(state, list_margin_goods));
  // Shares its path with the list above; the HTTP method decides which handler runs.
  r.post("/goods", with_state(state, create_margin_good));
  r.get("/goods/get", with_state(state, get_margin_good));
  r.post("/goods/sell", with_state(state, sell_margin_good));
  r.post("/goods/write-off", with_state(state, write_off_margin_good));
  r.get("/report", with_state(state, get_margin_report));
  r.get("/period-totals", with_state(state, get_margin_period_totals));
  return r;
}

}  // namespace tallvane::api::routes::margin
