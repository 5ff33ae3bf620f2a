// Quick booking: the request read and authorised, the booking made by the
// journal's quick booking.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "journal/quick_booking.hpp"

namespace tallvane::api::routes::transactions {

namespace {

using core::json::Json;
using storage::DomainError;

// The amount and the date stay text and are handed on that way, so their form is not checked here.
// The zero in `vat_rate` is no default: the reader requires the field, and a booking without VAT
// has to send 0 itself.
struct QuickBookBody {
  std::optional<std::string> company_id;
  std::string kind;
  std::string amount_inc_vat;
  std::uint8_t vat_rate = 0;
  std::string date;
  std::optional<std::string> description;
  std::string category_account_id;
  std::string payment_account_id;
  std::optional<std::string> relation_id;
};

// A missing description or relation is accepted; the kind, amount, rate, date and both accounts
// have to be present.
core::json::Result<QuickBookBody> read_quick_book_body(core::json::Value v) {
  QuickBookBody b;
  core::json::RecordReader r("QuickBookBody");
  r.optional("company_id", b.company_id);
  r.required("kind", b.kind);
  r.required("amount_inc_vat", b.amount_inc_vat);
  r.required("vat_rate", b.vat_rate);
  r.required("date", b.date);
  r.optional("description", b.description);
  r.required("category_account_id", b.category_account_id);
  r.required("payment_account_id", b.payment_account_id);
  r.optional("relation_id", b.relation_id);
  return r.read(v, b);
}

}  // namespace

http::Response quick_book(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_quick_book_body);
  if (!body) return std::move(body.error());
  // Turns the two accepted words into one flag. The comparison is exact, so "expense" gives true,
  // "income" gives false, and "Expense" is refused. This check must stay, because without it any
  // unknown kind would be booked as income.
  const bool expense = body->kind == "expense";
  if (!expense && body->kind != "income") {
    return error_response(DomainError::validation("error.quickbook.invalid_kind"));
  }
  auto company = authorise(state, request, view_of(body->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  journal::QuickBookingInput input;
  input.expense = expense;
  // The texts are moved out of the body, so it must not be read for them after this point.
  input.amount_inc_vat = std::move(body->amount_inc_vat);
  input.vat_rate = body->vat_rate;
  input.date = std::move(body->date);
  input.description = std::move(body->description);
  input.category_account_id = std::move(body->category_account_id);
  input.payment_account_id = std::move(body->payment_account_id);
  input.relation_id = std::move(body->relation_id);
  auto booked = journal::quick_book(*state.db, *company, input, current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  Json answer = Json::object();
  answer["status"] = "created";
  answer["id"] = booked->id;
  answer["vat_amount"] = booked->vat.to_string();
  answer["net_amount"] = booked->net.to_string();
  // A booking may come back without a VAT account. The key is then sent as null, so a client can
  // tell that none was used.
  if (booked->vat_account) {
    answer["vat_account_used"] = *booked->vat_account;
  } else {
    answer["vat_account_used"] = nullptr;
  }
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::transactions
