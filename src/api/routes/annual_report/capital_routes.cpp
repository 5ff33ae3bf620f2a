/*
 * Answers the partners' capital over a fiscal year and books corrections of opening capital and of
 * stock. The read goes through scope_request and gets a connection with its company. The two
 * bookings call authorise instead, which yields just the company, then copy the body into a
 * request for the booking service and hand that the database itself. The result comes back with a
 * `booked` flag, and the JSON writers turn it into one of two shapes.
 */
#include "api/routes/annual_report/capital_routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "annual_report/capital_mutations.hpp"
#include "annual_report/corrections.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace ar = tallvane::annual_report;
using core::json::Json;

// The corrections create bookings, so they ask for the booking key and not for the manage key that
// the other annual-report writes use.
constexpr std::string_view kCorrectionBookKey = "booking.create";

// Keeps a missing amount apart from zero: no value stays empty and ends up as null in the answer,
// while a zero amount is written as its text.
std::optional<std::string> capital_decimal_text(const std::optional<core::Decimal>& d) {
  return d ? std::optional<std::string>(d->to_string()) : std::nullopt;
}

// Picks the answer's shape from `booked`. Without a booking there is no transaction or account to
// name, so those members are left out instead of sent as null.
Json capital_correction_json(const ar::CapitalCorrection& c) {
  Json out = Json::object();
  if (!c.booked) {
    out["status"] = "no-op";
    out["current_opening_balance"] = c.current_opening_balance.to_string();
    out["target_opening_balance"] = c.target_opening_balance.to_string();
    // A fixed text, so that correction_amount is a string in both shapes and a client can parse it
    // the same way.
    out["correction_amount"] = "0";
    return out;
  }
  out["status"] = "booked";
  out["transaction_id"] = c.transaction_id;
  // The same field as in the no-op shape, under a name ending in `_before`: once a booking exists,
  // this balance is the one from before it. Clients have to look at `status` before they pick a
  // name.
  out["current_opening_balance_before"] = c.current_opening_balance.to_string();
  out["target_opening_balance"] = c.target_opening_balance.to_string();
  out["correction_amount"] = c.correction.to_string();
  out["target_account_id"] = c.target_account_id;
  out["offset_account_id"] = c.offset_account_id;
  return out;
}

// Follows the capital writer, but both closing balances may be missing here and are then sent as
// null, in the no-op shape as well as the booked one. The members stay present either way.
Json stock_correction_json(const ar::StockCorrection& c) {
  Json out = Json::object();
  if (!c.booked) {
    out["status"] = "no-op";
    core::json::set_or_null(out, "current_closing_balance",
                            capital_decimal_text(c.current_closing_balance));
    core::json::set_or_null(out, "target_closing_balance",
                            capital_decimal_text(c.target_closing_balance));
    out["correction_amount"] = "0";
    return out;
  }
  out["status"] = "booked";
  out["transaction_id"] = c.transaction_id;
  core::json::set_or_null(out, "current_closing_balance_before",
                          capital_decimal_text(c.current_closing_balance));
  core::json::set_or_null(out, "target_closing_balance",
                          capital_decimal_text(c.target_closing_balance));
  // The amount comes from `mutation`, the stock counterpart of `correction` in the capital answer,
  // and has a value of its own even when both balances are null.
  out["correction_amount"] = c.mutation.to_string();
  out["voorraad_account_id"] = c.voorraad_account_id;
  out["kostprijs_account_id"] = c.kostprijs_account_id;
  return out;
}

// Takes the view key from the router's header. The component also supplies the JSON for its
// result, so there is no writer for it in this namespace.
http::Response get_capital_mutations(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_CapitalMutationsQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto mutations = ar::capital_mutations(*in->conn, in->company, in->in.fiscal_year);
  if (!mutations) return error_response(std::move(mutations.error()));
  return json_answer(ar::capital_mutations_json(*mutations));
}

http::Response book_capital_correction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BookCorrectionBody);
  if (!body) return std::move(body.error());
  // The company is settled before the body's texts are moved out below. authorise is used because
  // scope_request would also take a connection, which would then be held during the booking.
  auto company = authorise(state, request, view_of(body->company_id), kCorrectionBookKey);
  if (!company) return error_response(std::move(company.error()));
  // Here `in` is the service's request, not a scoped request as in the read above. Designated
  // initialisers must follow the order in which the struct declares its members, so a new field
  // goes in at its declared place. After this the moved texts in `body` are no longer usable.
  ar::CapitalCorrectionRequest in{.fiscal_year = body->fiscal_year,
                                  .stakeholder_id = std::move(body->stakeholder_id),
                                  .target_opening_balance = std::move(body->target_opening_balance),
                                  .target_account_id = std::move(body->target_account_id),
                                  .offset_account_id = std::move(body->offset_account_id),
                                  .description = std::move(body->description),
                                  .journal_id = std::move(body->journal_id)};
  // No pooled connection held: the booking service takes its own.
  auto booked = ar::book_capital_correction(*state.db, *company, in, current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  return json_answer(capital_correction_json(*booked));
}

http::Response book_inventory_correction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BookVoorraadMutationBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kCorrectionBookKey);
  if (!company) return error_response(std::move(company.error()));
  // Both a target balance and a direct mutation amount can be passed on; the handler doesn't
  // choose between them or compare them, that is left to the booking service.
  ar::StockCorrectionRequest in{.fiscal_year = body->fiscal_year,
                                .voorraad_account_id = std::move(body->voorraad_account_id),
                                .kostprijs_account_id = std::move(body->kostprijs_account_id),
                                .target_closing_balance = std::move(body->target_closing_balance),
                                .mutation_amount = std::move(body->mutation_amount),
                                .period_number = body->period_number,
                                .journal_id = std::move(body->journal_id),
                                .description = std::move(body->description)};
  // Passes the database and not a connection, for the same reason as the capital correction, along
  // with the user the booking is made for.
  auto booked = ar::book_stock_correction(*state.db, *company, in, current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  return json_answer(stock_correction_json(*booked));
}

}  // namespace

void add_capital_routes(http::Router& r, const SharedState& state) {
  r.get("/capital-mutations", with_state(state, get_capital_mutations));
  r.post("/capital-mutations/book-correction", with_state(state, book_capital_correction));
  r.post("/capital-mutations/book-voorraadmutation", with_state(state, book_inventory_correction));
}

}  // namespace tallvane::api::routes::annual_report
