// Reading and changing stored bookings: the booking list and detail, the
// update with its approval re-evaluation, the deletion and the reversal.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/transactions/transaction_queries.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "audit/audit_store.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "journal/booking_removal.hpp"
#include "journal/booking_reversal.hpp"
#include "journal/booking_review.hpp"
#include "journal/booking_service.hpp"
#include "journal/booking_update.hpp"
#include "journal/journal_service.hpp"
#include "ledger/booking_pdf.hpp"
#include "storage/records/paging.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::api::routes::transactions {

namespace {

using core::json::Json;
using storage::DebitCredit;
using storage::DomainError;
using storage::Transaction;

// Wraps the static reader of Transaction in a plain function, the form in which read_json_body
// receives its readers in this module.
core::json::Result<Transaction> read_transaction(core::json::Value v) {
  return core::json::FromJson<Transaction>::read(v);
}

// Everything is optional and the defaults are filled in by list_transactions. The unsigned types
// keep negative pages and periods out of the record.
struct TransactionListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> journal_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint8_t> period_number;
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};

core::query::Result<TransactionListQuery> read_list_query(std::string_view raw) {
  TransactionListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("journal_id", q.journal_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("period_number", q.period_number);
  r.optional("search", q.search);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  r.optional("sort_by", q.sort_by);
  r.optional("sort_dir", q.sort_dir);
  return r.read(raw, q);
}

// The zero in `id` is only a starting value; the reader requires the field, so a body that was
// read successfully has supplied it.
struct ReverseBody {
  std::optional<std::string> company_id;
  std::int64_t id = 0;
  std::optional<std::string> reason;
};

core::json::Result<ReverseBody> read_reverse_body(core::json::Value v) {
  ReverseBody b;
  core::json::RecordReader r("ReverseBody");
  r.optional("company_id", b.company_id);
  r.required("id", b.id);
  r.optional("reason", b.reason);
  return r.read(v, b);
}

// The id as text, as the not-found error takes it.
std::string transaction_label(std::int64_t id) { return std::to_string(id); }

}  // namespace

// Shared by the detail, the deletion and the PDF. A missing `id` is accepted here and becomes 0 in
// those handlers, which then carry on with 0 like any other id.
core::query::Result<TransactionIdQuery> read_transaction_id_query(std::string_view raw) {
  TransactionIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// Without paging values this asks for page 1 with 50 bookings. The filter fields stay optional all
// the way, so an unset one reaches the search as unset rather than as an empty value.
http::Response list_transactions(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_list_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  storage::TransactionFilter filter;
  filter.journal_id = q->journal_id;
  filter.search = q->search;
  filter.fiscal_year = q->fiscal_year;
  filter.period_number = q->period_number;
  // Pages are capped so that one request cannot ask for the whole ledger.
  const storage::ListParams params = storage::client_list_params(
      q->sort_by, q->sort_dir, q->page.value_or(1), q->per_page.value_or(50));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto page = storage::search_transactions(**conn, company, filter, params);
  if (!page) return error_response(std::move(page.error()));
  // to_json fills an object passed to it, which is why the body is declared empty first.
  Json body;
  storage::to_json(body, *page);
  return json_answer(body);
}

// Combines the stored booking with its review. The booking decides the outcome: when it cannot be
// loaded or does not exist the request fails, whereas the review only adds fields.
http::Response get_transaction_detail(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::int64_t id = q->id.value_or(0);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto t = storage::get_transaction(**conn, company, id);
  if (!t) return error_response(std::move(t.error()));
  // The outer check above catches a failed query; this one catches a query that worked but found
  // no booking for this id in this company.
  if (!*t) return error_response(DomainError::not_found("Transaction", transaction_label(id)));
  Json body;
  storage::to_json(body, **t);
  auto review = journal::load_booking_review(**conn, company, id);
  // Without a review, or when loading it fails, the five review fields are left out altogether.
  // Inside a review, a missing note, date or reviewer is sent as null, so a client has to handle
  // both an absent key and a null.
  if (review && *review) {
    const journal::BookingReview& r = **review;
    // The return type is spelled out because the two returns have different types, nullptr and a
    // string, and both must become Json.
    auto text_or_null = [](const std::optional<std::string>& v) -> Json {
      if (!v) return nullptr;
      return *v;
    };
    body["review_status"] = r.status;
    body["review_note"] = text_or_null(r.note);
    body["reviewed_at"] = text_or_null(r.reviewed_at);
    body["reviewed_by"] = text_or_null(r.reviewed_by);
    body["reviewed_by_name"] = text_or_null(r.reviewer_name);
  }
  return json_answer(body);
}

// Takes a whole transaction as its body. An accepted update answers with the approval outcome that
// update_booking returns, so the client sees at once what the change did to the approval.
http::Response modify_transaction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_transaction);
  if (!body) return std::move(body.error());
  Transaction t = std::move(*body);
  auto company = authorise(state, request, t.company_id, "booking.update");
  if (!company) return error_response(std::move(company.error()));
  // The company sent in the body served only to ask for permission. It is replaced by the resolved
  // one before the booking is moved into the update, so that the check and the change concern the
  // same company.
  t.company_id = *company;
  // The change and its approval re-evaluation commit together or not at all.
  auto approval =
      journal::update_booking(*state.db, std::move(t), current_user_id(request), *state.clock);
  if (!approval) return error_response(std::move(approval.error()));
  Json answer = Json::object();
  answer["status"] = "updated";
  Json j;
  storage::to_json(j, *approval);
  answer["approval"] = std::move(j);
  return json_answer(answer);
}

// Permission is settled before a connection is taken, and the deletion then runs in a transaction
// of its own.
http::Response erase_transaction(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_id_query);
  if (!q) return std::move(q.error());
  // An absent company becomes the default one here, before the check, so the permission and the
  // deletion use the same value.
  const std::string company = q->company_id.value_or(std::string(storage::kDefaultCompany));
  const std::int64_t id = q->id.value_or(0);
  if (auto ok = permissions::require_permission(state, request, company, "booking.delete"); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // An immediate transaction claims the right to write at its start instead of at the first
  // change, so what erase_booking reads cannot be altered by another writer before it deletes.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  // Works on the transaction's connection. A failure returns before commit, so a partly done
  // deletion is not committed.
  if (auto ok = journal::erase_booking(tx->conn(), company, id); !ok) {
    return error_response(std::move(ok.error()));
  }
  // Success is reported only after the commit; an error at this point means that the deletion did
  // not take hold.
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return json_answer(Json{{"status", "deleted"}});
}

// Leaves the original in place and books a counter-entry, dated by the UTC date of the state's
// clock. The resolved company is used for the booking and for both audit entries.
http::Response reverse_transaction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_reverse_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), "booking.reverse");
  if (!company) return error_response(std::move(company.error()));
  const std::int64_t original_id = body->id;
  auto booked = journal::reverse_booking(*state.db, *company, original_id, body->reason,
                                         state.clock->now().utc_date(), current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  const std::int64_t reversal_id = booked->id;
  // Refers into `booked` and is used until the answer is complete.
  const Transaction& reversal = booked->reversal;
  // The audit trail is written from both sides, after the reversal has an id. If booking 12 is
  // reversed by booking 40, entry "reverse" on 12 names #40 and "reversed_from" on 40 names #12,
  // so either one leads to the other.
  audit::write_audit_entry(
      *state.db, *company, "reverse", "transaction", std::to_string(original_id),
      "Storno geboekt als #" + std::to_string(reversal_id) + ": " + reversal.description);
  audit::write_audit_entry(*state.db, *company, "reversed_from", "transaction",
                           std::to_string(reversal_id),
                           "Draait boeking #" + std::to_string(original_id) + " terug");
  Json answer = Json::object();
  answer["status"] = "reversed";
  answer["original_id"] = original_id;
  answer["reversal_id"] = reversal_id;
  answer["date"] = reversal.date.to_string();
  // This is the description of the reversal as booked, not the text the client sent; the `reason`
  // in the body is optional, so there may have been none.
  answer["reason"] = reversal.description;
  return json_answer(answer);
}

http::Response download_transaction_pdf(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::int64_t id = q->id.value_or(0);
  // Local time for the reader of the print, to the minute, for example "2024-03-05 14:07".
  const std::string printed_at = core::format_civil(state.clock->local_now(), "%Y-%m-%d %H:%M");
  // Declared outside the block so that the document outlives the connection, which is given up
  // when the block ends and is not held while the response is put together.
  std::string bytes;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto made = tallvane::ledger::booking_pdf(**conn, company, id, printed_at);
    if (!made) return error_response(std::move(made.error()));
    bytes = std::move(*made);
  }
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/pdf");
  // `inline` asks the browser to show the document instead of saving it; the file name applies
  // when the user does save it, such as boeking-12.pdf. The id is a number here, so it cannot
  // break the quoted name.
  response.headers.set("content-disposition",
                       "inline; filename=\"boeking-" + std::to_string(id) + ".pdf\"");
  response.body = std::move(bytes);
  return response;
}

}  // namespace tallvane::api::routes::transactions
