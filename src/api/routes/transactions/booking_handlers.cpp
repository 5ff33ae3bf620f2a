// Reading and changing stored bookings: the booking list and detail, the
// update with its approval re-evaluation, the deletion and the reversal.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "api/routes/transactions/transaction_queries.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "journal/booking_removal.hpp"
#include "journal/booking_reversal.hpp"
#include "journal/booking_service.hpp"
#include "journal/booking_update.hpp"
#include "journal/journal_service.hpp"
#include "storage/records/paging.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::api::routes::transactions {

namespace {

using core::json::Json;
using storage::DebitCredit;
using storage::DomainError;
using storage::Transaction;

core::json::Result<Transaction> read_transaction(core::json::Value v) {
  return core::json::FromJson<Transaction>::read(v);
}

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

std::string transaction_label(std::int64_t id) { return std::to_string(id); }

}  // namespace

core::query::Result<TransactionIdQuery> read_transaction_id_query(std::string_view raw) {
  TransactionIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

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
  Json body;
  storage::to_json(body, *page);
  return json_answer(body);
}

http::Response get_transaction_detail(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::int64_t id = q->id.value_or(0);
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto t = storage::get_transaction(**conn, company, id);
  if (!t) return error_response(std::move(t.error()));
  if (!*t) return error_response(DomainError::not_found("Transaction", transaction_label(id)));
  Json body;
  storage::to_json(body, **t);
  auto review = (*conn)->query_one(
      "SELECT t.review_status, t.review_note, t.reviewed_at, t.reviewed_by, "
      "u.display_name AS reviewer_display_name, u.username AS reviewer_username "
      "FROM transactions t LEFT JOIN users u ON u.id = t.reviewed_by "
      "WHERE t.company_id = ?1 AND t.id = ?2",
      {company, id});
  if (review && *review) {
    const storage::Row& row = **review;
    const auto status = row.text(0);
    body["review_status"] = status && !status->empty() ? *status : "open";
    auto text_or_null = [&](std::size_t i) -> Json {
      auto v = row.text(i);
      if (!v) return nullptr;
      return *v;
    };
    body["review_note"] = text_or_null(1);
    body["reviewed_at"] = text_or_null(2);
    body["reviewed_by"] = text_or_null(3);
    if (auto name = row.text(4)) {
      body["reviewed_by_name"] = *name;
    } else if (auto user = row.text(5)) {
      body["reviewed_by_name"] = *user;
    } else {
      body["reviewed_by_name"] = text_or_null(3);
    }
  }
  return json_answer(body);
}

http::Response modify_transaction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_transaction);
  if (!body) return std::move(body.error());
  Transaction t = std::move(*body);
  auto company = authorise(state, request, t.company_id, "booking.update");
  if (!company) return error_response(std::move(company.error()));
  t.company_id = *company;
  // The change and its approval re-evaluation commit together or not at all.
  auto approval = journal::update_booking(*state.db, std::move(t), current_user_id(request));
  if (!approval) return error_response(std::move(approval.error()));
  Json answer = Json::object();
  answer["status"] = "updated";
  Json j;
  storage::to_json(j, *approval);
  answer["approval"] = std::move(j);
  return json_answer(answer);
}

http::Response erase_transaction(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_transaction_id_query);
  if (!q) return std::move(q.error());
  const std::string company = q->company_id.value_or(std::string(storage::kDefaultCompany));
  const std::int64_t id = q->id.value_or(0);
  if (auto ok = permissions::require_permission(state, request, company, "booking.delete"); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  if (auto ok = journal::erase_booking(tx->conn(), company, id); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return json_answer(Json{{"status", "deleted"}});
}

http::Response reverse_transaction(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_reverse_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), "booking.reverse");
  if (!company) return error_response(std::move(company.error()));
  const std::int64_t original_id = body->id;
  Transaction original;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto read = journal::reversible_original(**conn, *company, original_id);
    if (!read) return error_response(std::move(read.error()));
    original = std::move(*read);
  }
  const core::Date today = state.clock->now().utc_date();
  Transaction reversal;
  reversal.company_id = *company;
  reversal.journal_id = original.journal_id;
  reversal.description = body->reason && !core::trim(*body->reason).empty()
                             ? *body->reason
                             : "Storno van boeking #" + std::to_string(original_id);
  reversal.date = today;
  reversal.currency = original.currency;
  reversal.exchange_rate = original.exchange_rate;
  reversal.reverses_id = original_id;
  for (const auto& line : original.lines) {
    storage::TransactionLine l = line;
    l.description = "Storno \xE2\x80\x94 " + line.description;
    l.debit_credit =
        line.debit_credit == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
    l.effective_date = today;
    reversal.lines.push_back(std::move(l));
  }
  // The mirror keeps the original's currency, rate and base amounts; its year
  // and period are today's. Inside the booking's transaction the original is
  // tested again, so two requests cannot both reverse it and a booking that
  // changed meanwhile is not reversed from its old content.
  journal::BookingOptions options;
  options.convert_currency = false;
  options.check_duplicates = false;
  options.derive_period = true;
  options.run_checks = false;
  options.requester = current_user_id(request);
  options.in_transaction = [&](storage::Connection& conn, std::int64_t reversal_id) {
    return journal::original_unchanged_and_unreversed(conn, original, reversal_id);
  };
  auto booked = journal::book_transaction(*state.db, reversal, options);
  if (!booked) return error_response(std::move(booked.error()));
  const std::int64_t reversal_id = booked->id;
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
  answer["reason"] = reversal.description;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::transactions
