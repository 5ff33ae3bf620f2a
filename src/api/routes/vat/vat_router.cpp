/*
 * Serves a company's VAT codes, rate periods, box mapping, filed returns and ICP statement over
 * HTTP. A typical handler reads the query or body into a record, lets scope_request settle
 * company, permission and connection, calls the storage or VAT function, and shapes the result as
 * JSON. Each step returns at once on failure, so no write happens after a refused check. Handlers
 * that change data ask for the manage key, plain reads pass no key, and the ICP routes ask for a
 * report key. Creating a rate period and computing the ICP statement call authorise themselves
 * instead of using scope_request.
 */
#include "api/routes/vat/vat_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/records/calendar_date.hpp"
#include "api/records/query_records.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/records/columns.hpp"
#include "storage/records/vat_code.hpp"
#include "storage/vat_codes_repo.hpp"
#include "vat/box_mapping.hpp"
#include "vat/icp.hpp"
#include "vat/rate_periods.hpp"
#include "vat/return_status.hpp"
#include "vat/vat_codes.hpp"

namespace tallvane::api::routes::vat {

namespace {

using core::json::Json;

constexpr std::string_view kManageKey = "ledger.manage";

// Returns a plain object rather than a response, so a handler can add fields before answering, as
// creating a code does with "id".
Json status_only(std::string_view word) {
  Json out = Json::object();
  out["status"] = word;
  return out;
}

// --- query records --------------------------------------------------------

struct RatesQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> vat_code_id;
};
// Both parameters may be absent. Without vat_code_id the empty optional goes on to
// list_rate_periods as it is, so no single code is picked out.
core::query::Result<RatesQuery> read_rates_query(std::string_view raw) {
  RatesQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("vat_code_id", q.vat_code_id);
  return r.read(raw, q);
}

struct EffectiveQuery {
  std::optional<std::string> company_id;
  std::string vat_code_id;
  std::string date;
};
// The code and the date are required, so a request that lacks one fails in the reader. The date is
// still plain text at this point; the handler checks its form.
core::query::Result<EffectiveQuery> read_effective_query(std::string_view raw) {
  EffectiveQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("vat_code_id", q.vat_code_id);
  r.required("date", q.date);
  return r.read(raw, q);
}

// --- body records -----------------------------------------------------------

struct VatRatePeriod {
  std::optional<std::int64_t> id;
  // Required here, unlike in the other body records of this file, where the company may be left
  // out. That is why create_vat_rate_period can hand it to authorise directly.
  std::string company_id;
  std::string vat_code_id;
  core::Decimal rate;
  core::Date valid_from;
  std::optional<core::Date> valid_to;
  std::optional<std::string> description;
};

// Turns a JSON string into a date with the same parser the storage columns use, so the API and the
// database agree on the accepted form. The phrase describes the expected value. It serves both the
// required valid_from and the optional valid_to.
core::json::Result<core::Date> read_date(core::json::Value v) {
  return core::json::read_parsed_string<core::Date>(v, "a formatted date string",
                                                    storage::columns::parse_date);
}

// A period without valid_to is accepted and keeps an empty end date. The reader checks fields one
// by one and does not compare valid_from with valid_to.
core::json::Result<VatRatePeriod> read_rate_period(core::json::Value v) {
  VatRatePeriod p;
  core::json::RecordReader r("VatRatePeriod");
  r.optional("id", p.id);
  r.required("company_id", p.company_id);
  r.required("vat_code_id", p.vat_code_id);
  r.required("rate", p.rate);
  r.required("valid_from", p.valid_from, read_date);
  r.optional("valid_to", p.valid_to, read_date);
  r.optional("description", p.description);
  return r.read(v, p);
}

// Gives the tag-based reader of the storage layer the one-argument shape that read_json_body is
// called with. The accepted fields are thus defined with the stored record, not here.
core::json::Result<storage::VatCode> read_vat_code(core::json::Value v) {
  return storage::read_json(v, core::json::Tag<storage::VatCode>{});
}

// The account list must be present, but its length is not checked here, so an empty list goes on
// to replace_box_mapping.
struct SaveObMappingBody {
  std::optional<std::string> company_id;
  std::string rubriek;
  std::vector<std::string> account_ids;
  std::optional<std::string> description;
};
core::json::Result<SaveObMappingBody> read_ob_mapping_body(core::json::Value v) {
  SaveObMappingBody b;
  core::json::RecordReader r("SaveObMappingBody");
  r.optional("company_id", b.company_id);
  r.required("rubriek", b.rubriek);
  r.required("account_ids", b.account_ids);
  r.optional("description", b.description);
  return r.read(v, b);
}

// --- VAT codes -----------------------------------------------------------------

http::Response get_vat_codes(const AppState& state, http::Request& request) {
  // A failed read already holds a complete response and is returned as it is. Errors from storage
  // and VAT calls are domain errors and must pass through error_response first; the handlers below
  // follow the same split.
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // The record is moved in and comes back as in->in, next to the resolved company and the
  // connection. The local q must not be read after this line.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto codes = storage::list_vat_codes(*in->conn, in->company);
  if (!codes) return error_response(std::move(codes.error()));
  // The codes are converted directly, so this answer is not wrapped in an "items" object as the
  // rate periods and the box mapping are. Clients depend on that difference.
  return json_answer(Json(*codes));
}

http::Response create_vat_code(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_vat_code);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kManageKey);
  if (!in) return std::move(in.error());
  // Overwrites whatever company the body named with the one that was authorised. The insert takes
  // the company from the record, so without this line the row could be written under a value other
  // than the checked one.
  in->in.company_id = in->company;
  if (auto r = storage::insert_vat_code(*in->conn, in->in); !r) {
    return error_response(std::move(r.error()));
  }
  Json out = status_only("created");
  out["id"] = in->in.id;
  return json_answer(out);
}

http::Response edit_vat_code(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_vat_code);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kManageKey);
  if (!in) return std::move(in.error());
  storage::VatCode& code = in->in;
  // Same rule as on creation: the change is made in the authorised company, not in the one written
  // in the body. The reference points into in, which must stay alive until the call is done.
  code.company_id = in->company;
  // An edit of a code that does not exist must not be reported as done.
  if (auto r = tallvane::vat::change_vat_code(*in->conn, code); !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("updated"));
}

http::Response remove_vat_code(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::string>>);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kManageKey);
  if (!in) return std::move(in.error());
  // The id is optional in this query, so leaving it out is not a read error; it reaches
  // remove_vat_code as an empty code and that call decides the outcome.
  const std::string code = in->in.id.value_or("");
  if (auto r = tallvane::vat::remove_vat_code(*in->conn, in->company, code); !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("deleted"));
}

// --- rate periods ------------------------------------------------------------

Json rate_period_json(const tallvane::vat::RatePeriod& period) {
  // The optional end date and description are written as null when empty, so each period in the
  // list has the same seven keys. A period with no end date shows "valid_to": null.
  Json j = Json::object();
  j["id"] = period.id;
  j["company_id"] = period.company_id;
  j["vat_code_id"] = period.vat_code_id;
  j["rate"] = period.rate;
  j["valid_from"] = period.valid_from;
  core::json::set_or_null(j, "valid_to", period.valid_to);
  core::json::set_or_null(j, "description", period.description);
  return j;
}

http::Response get_vat_rate_periods(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_rates_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto periods = tallvane::vat::list_rate_periods(*in->conn, in->company, in->in.vat_code_id);
  if (!periods) return error_response(std::move(periods.error()));
  Json items = Json::array();
  for (const tallvane::vat::RatePeriod& period : *periods) {
    items.push_back(rate_period_json(period));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response create_vat_rate_period(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_rate_period);
  if (!body) return std::move(body.error());
  // The company comes back from authorise and only that value is used for the write. The
  // permission is checked before a connection is asked for, so a refused caller does not take one.
  auto company = authorise(state, request, body->company_id, kManageKey);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The braces fill the new period by position: code, rate, start, end, description. The two dates
  // sit side by side, so a change in the field order of the target type must be matched here. The
  // strings may be moved because the body is not read again.
  if (auto r = tallvane::vat::add_rate_period(
          **conn, *company,
          {std::move(body->vat_code_id), body->rate, body->valid_from, body->valid_to,
           std::move(body->description)});
      !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("saved"));
}

http::Response remove_vat_rate_period(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::int64_t>>);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kManageKey);
  if (!in) return std::move(in.error());
  // A missing id is passed on as 0 instead of being refused by the reader; the result of the
  // delete call then decides the answer.
  if (auto r = tallvane::vat::delete_rate_period(*in->conn, in->company, in->in.id.value_or(0));
      !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("deleted"));
}

http::Response get_effective_vat_rate(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_effective_query);
  if (!q) return std::move(q.error());
  // The date is compared as text: one that does not read would match nonsense.
  if (auto date = records::query_date("date", q->date); !date) {
    return error_response(std::move(date.error()));
  }
  // Must stay below the date check, because this moves the query record away and the check reads
  // q->date. It also means a malformed date is refused before permissions are looked at.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  const EffectiveQuery& asked = in->in;
  auto rate =
      tallvane::vat::effective_vat_rate(*in->conn, in->company, asked.vat_code_id, asked.date);
  if (!rate) return error_response(std::move(rate.error()));
  Json out = Json::object();
  out["vat_code_id"] = asked.vat_code_id;
  out["date"] = asked.date;
  out["rate"] = rate->rate;
  out["valid_from"] = rate->valid_from;
  // Three shapes are possible: a period with an end gives its date, an open-ended period gives
  // null, and a fallback rate leaves the key out altogether. A client can therefore tell a
  // fallback from an open-ended period by the missing key.
  if (!rate->fallback) core::json::set_or_null(out, "valid_to", rate->valid_to);
  return json_answer(out);
}

// --- box mapping --------------------------------------------------------------

http::Response get_ob_mapping(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto boxes = tallvane::vat::list_box_mapping(*in->conn, in->company);
  if (!boxes) return error_response(std::move(boxes.error()));
  // The boxes are listed in the order list_box_mapping returns them; nothing is sorted or merged
  // here.
  Json items = Json::array();
  for (const tallvane::vat::BoxMapping& box : *boxes) {
    Json item = Json::object();
    item["rubriek"] = box.rubriek;
    item["account_ids"] = box.account_ids;
    item["description"] = box.description;
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response save_ob_mapping(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ob_mapping_body);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kManageKey);
  if (!in) return std::move(in.error());
  SaveObMappingBody& mapping = in->in;
  // Taken before the list is moved into the box on the next line; read afterwards it would no
  // longer be reliable. Three accounts sent gives "accounts": 3 in the answer, and repeated
  // accounts are counted as sent.
  const std::size_t count = mapping.account_ids.size();
  // The rubriek is copied, not moved, because the answer below still reads it. A missing
  // description is stored as empty text, not as null.
  tallvane::vat::BoxMapping box{mapping.rubriek, std::move(mapping.account_ids),
                                mapping.description.value_or("")};
  if (auto r = tallvane::vat::replace_box_mapping(*in->conn, in->company, box); !r) {
    return error_response(std::move(r.error()));
  }
  Json out = status_only("saved");
  out["rubriek"] = mapping.rubriek;
  out["accounts"] = count;
  return json_answer(out);
}

// --- filed status ---------------------------------------------------------------

struct CompanyYearQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
};
core::query::Result<CompanyYearQuery> read_company_year_query(std::string_view raw) {
  CompanyYearQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("fiscal_year", q.fiscal_year);
  return r.read(raw, q);
}

// Names a return the same way as MarkFiledBody, but from the query string, so a mark can be
// withdrawn with the values it was set with. There is no reference, since removal does not need
// one.
struct ReturnPeriodQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
};
core::query::Result<ReturnPeriodQuery> read_return_period_query(std::string_view raw) {
  ReturnPeriodQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("fiscal_year", q.fiscal_year);
  r.required("period_type", q.period_type);
  r.required("period_number", q.period_number);
  return r.read(raw, q);
}

struct MarkFiledBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
  std::optional<std::string> reference;
};
// Only the reference and the company may be left out. Whether period_type and period_number fit
// together is not decided here but by check_return_period in the handler.
core::json::Result<MarkFiledBody> read_mark_filed_body(core::json::Value v) {
  MarkFiledBody b;
  core::json::RecordReader r("MarkFiledBody");
  r.optional("company_id", b.company_id);
  r.required("fiscal_year", b.fiscal_year);
  r.required("period_type", b.period_type);
  r.required("period_number", b.period_number);
  r.optional("reference", b.reference);
  return r.read(v, b);
}

http::Response list_vat_return_status(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_year_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  const std::int32_t year = in->in.fiscal_year;
  auto marks = tallvane::vat::list_filed_returns(*in->conn, in->company, year);
  if (!marks) return error_response(std::move(marks.error()));
  // Holds only the marks found for the year, so a period that is absent from the list has no mark.
  // With no marks the answer is still a success, with an empty array.
  Json filed = Json::array();
  for (const tallvane::vat::FiledReturn& mark : *marks) {
    Json j = Json::object();
    j["period_type"] = mark.period_type;
    j["period_number"] = mark.period_number;
    core::json::set_or_null(j, "period_start", mark.period_start);
    core::json::set_or_null(j, "period_end", mark.period_end);
    j["filed_at"] = mark.filed_at;
    core::json::set_or_null(j, "filed_by", mark.filed_by);
    core::json::set_or_null(j, "reference", mark.reference);
    filed.push_back(std::move(j));
  }
  Json out = Json::object();
  out["fiscal_year"] = year;
  out["filed"] = std::move(filed);
  return json_answer(out);
}

// Two checks come before the write. The first looks at the period type and number alone and needs
// no company, so it runs before authorisation. The second needs the resolved company and today's
// date, so it can only run after it.
http::Response mark_vat_return_filed(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_mark_filed_body);
  if (!body) return std::move(body.error());
  // This call returns the error itself, or nothing when the period is fine, so a true result means
  // refusal. That is the reverse of the results tested with "!" elsewhere in the handler;
  // check_return_period_ended works the same way.
  if (auto bad = tallvane::vat::check_return_period(body->period_type, body->period_number)) {
    return error_response(std::move(*bad));
  }
  auto in = scope_request(state, request, std::move(*body), kManageKey);
  if (!in) return std::move(in.error());
  const MarkFiledBody& mark = in->in;
  // Filled by position as year, type, number. The same value serves the ended check and the write,
  // so the period that was checked is the one marked.
  const tallvane::vat::ReturnPeriod period{mark.fiscal_year, mark.period_type, mark.period_number};
  // The local calendar date is used, not the UTC one. At 00:30 on 1 April in a zone two hours
  // ahead of UTC, the UTC date is still 31 March, which matters for a quarter that ends that day.
  if (auto open = tallvane::vat::check_return_period_ended(in->company, period,
                                                           state.clock->local_today())) {
    return error_response(std::move(*open));
  }
  // May be empty when the request has no session user. The empty value is passed on without a
  // substitute name, and the status list can show "filed_by" as null.
  const std::optional<std::string> user = current_session_user_id(state, request);
  if (auto r =
          tallvane::vat::mark_return_filed(*in->conn, in->company, period, user, mark.reference);
      !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("filed"));
}

http::Response unmark_vat_return_filed(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_return_period_query);
  if (!q) return std::move(q.error());
  // Type and number are checked as for marking, but there is no check that the period has ended:
  // withdrawing a mark does not depend on today's date.
  if (auto bad = tallvane::vat::check_return_period(q->period_type, q->period_number)) {
    return error_response(std::move(*bad));
  }
  auto in = scope_request(state, request, std::move(*q), kManageKey);
  if (!in) return std::move(in.error());
  const ReturnPeriodQuery& period = in->in;
  if (auto r = tallvane::vat::unmark_return_filed(
          *in->conn, in->company, {period.fiscal_year, period.period_type, period.period_number});
      !r) {
    return error_response(std::move(r.error()));
  }
  return json_answer(status_only("unmarked"));
}

// --- ICP statement -----------------------------------------------------------

struct IcpQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t quarter = 0;
};
// Year and quarter are both required, so there is no default to the current period. The quarter is
// read into an 8-bit unsigned field, which can hold 0 to 255; its meaning is left to the
// computation.
core::query::Result<IcpQuery> read_icp_query(std::string_view raw) {
  IcpQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  r.required("quarter", q.quarter);
  return r.read(raw, q);
}

// The statement the query asks for, or the answer that refuses it.
std::expected<Json, http::Response> icp_statement_of(const AppState& state,
                                                     http::Request& request) {
  auto q = read_query_record(request, read_icp_query);
  if (!q) return std::unexpected(std::move(q.error()));
  // A statement of the books: readable with `report.view`, like every report.
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  // Takes the database object itself instead of an open connection. This is why the function calls
  // authorise directly and does not use scope_request, which would also supply a connection.
  auto statement = tallvane::vat::compute_icp_statement(*state.db, *company, q->year, q->quarter);
  if (!statement) return std::unexpected(error_response(std::move(statement.error())));
  return std::move(*statement);
}

// Shares icp_statement_of with the CSV export, so both routes apply the same query rules and the
// same permission. The statement is computed anew for each request, so books changed between two
// calls can give different figures.
http::Response get_icp_statement(const AppState& state, http::Request& request) {
  auto statement = icp_statement_of(state, request);
  if (!statement) return std::move(statement.error());
  return json_answer(*statement);
}

http::Response export_icp_csv(const AppState& state, http::Request& request) {
  auto statement = icp_statement_of(state, request);
  if (!statement) return std::move(statement.error());
  // The CSV text and the file name below are both derived from the same statement object, so the
  // name always belongs to the content. The statement is only read here, not moved, because it is
  // needed twice.
  http::Response response =
      http::Response::text(200, tallvane::vat::icp_csv(*statement), "text/csv; charset=utf-8");
  response.headers.set(
      "content-disposition",
      "attachment; filename=\"" + tallvane::vat::icp_csv_file_name(*statement) + "\"");
  return response;
}

}  // namespace

http::Router build_vat_router(const SharedState& state) {
  http::Router r;
  // Each call returns the router, which allows the chain. One path may carry several methods:
  // /return-status lists with GET, marks with POST and withdraws with DELETE. POST and PUT
  // handlers read a JSON body, while GET and DELETE handlers read the query string, so a new route
  // should keep to that split.
  r.get("/codes", with_state(state, get_vat_codes))
      .post("/codes", with_state(state, create_vat_code))
      .put("/codes/update", with_state(state, edit_vat_code))
      .del("/codes/delete", with_state(state, remove_vat_code))
      .get("/rates", with_state(state, get_vat_rate_periods))
      .post("/rates", with_state(state, create_vat_rate_period))
      .del("/rates/delete", with_state(state, remove_vat_rate_period))
      .get("/rates/effective", with_state(state, get_effective_vat_rate))
      .get("/ob-mapping", with_state(state, get_ob_mapping))
      .post("/ob-mapping", with_state(state, save_ob_mapping))
      .get("/icp", with_state(state, get_icp_statement))
      .get("/icp/csv", with_state(state, export_icp_csv))
      .get("/return-status", with_state(state, list_vat_return_status))
      .post("/return-status", with_state(state, mark_vat_return_filed))
      .del("/return-status", with_state(state, unmark_vat_return_filed));
  return r;
}

}  // namespace tallvane::api::routes::vat
