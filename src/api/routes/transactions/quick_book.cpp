// Quick booking: a purchase or sale from one amount that includes VAT, split
// into net and VAT on the VAT account of a VAT code with that rate.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/transactions/transactions_router.hpp"
#include "journal/booking_rules.hpp"
#include "journal/booking_service.hpp"

namespace tallvane::api::routes::transactions {

namespace {

using core::Decimal;
using core::json::Json;
using storage::DebitCredit;
using storage::DomainError;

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

DomainError quickbook_error(std::string_view reason) {
  return DomainError::validation("error.quickbook." + std::string(reason));
}

// The VAT account of a VAT code with this rate on the date: its own rate or
// that of a rate period valid on the date. Ordered so the same code wins
// every time.
storage::Result<std::optional<std::string>> find_vat_account(storage::Connection& conn,
                                                             std::string_view company, bool expense,
                                                             std::string_view date,
                                                             std::uint8_t rate) {
  const std::string column = expense ? "to_claim_account_id" : "to_pay_account_id";
  const std::string sql =
      "SELECT vc." + column +
      " AS acc FROM vat_codes vc LEFT JOIN vat_rate_periods vrp ON vrp.company_id = "
      "vc.company_id AND vrp.vat_code_id = vc.id AND date(?2) BETWEEN date(vrp.valid_from) AND "
      "COALESCE(date(vrp.valid_to), date('9999-12-31')) WHERE vc.company_id = ?1 AND ( "
      "CAST(vrp.rate AS REAL) = ?3 OR CAST(vc.rate AS REAL) = ?3 ) AND vc." +
      column + " IS NOT NULL ORDER BY vc.id LIMIT 1";
  auto row =
      conn.query_one(sql, {std::string(company), std::string(date), static_cast<double>(rate)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

}  // namespace

http::Response quick_book(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_quick_book_body);
  if (!body) return std::move(body.error());
  const bool expense = body->kind == "expense";
  if (!expense && body->kind != "income") return error_response(quickbook_error("invalid_kind"));
  auto company = authorise(state, request, view_of(body->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  auto gross = Decimal::parse(body->amount_inc_vat);
  if (!gross) return error_response(quickbook_error("invalid_amount"));
  if (!gross->is_positive()) return error_response(quickbook_error("amount_zero"));
  if (body->vat_rate > 30) return error_response(quickbook_error("vat_rate_too_high"));
  auto date = core::Date::parse(body->date);
  if (!date) return error_response(quickbook_error("invalid_date"));
  auto split = journal::split_vat_inclusive(*gross, body->vat_rate);
  if (!split) return error_response(quickbook_error("invalid_amount"));
  const auto [vat, net] = *split;
  storage::Transaction t;
  std::optional<std::string> vat_account;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    if (vat.is_positive()) {
      auto found = find_vat_account(**conn, *company, expense, body->date, body->vat_rate);
      if (!found) return error_response(std::move(found.error()));
      // Without a VAT account the VAT would land on the cost or revenue
      // account and be missing from the VAT return.
      if (!*found) return error_response(quickbook_error("no_vat_account"));
      vat_account = *found;
    }
    t.company_id = *company;
    t.journal_id = expense ? "INKOOP" : "VERKOOP";
    t.description = body->description.value_or(expense ? "Uitgave" : "Inkomst");
    t.date = *date;
    auto add = [&](const std::string& account, DebitCredit side, const Decimal& amount) {
      storage::TransactionLine l;
      l.line_nr = static_cast<std::int64_t>(t.lines.size() + 1);
      l.account_id = account;
      l.debit_credit = side;
      l.amount = amount;
      l.description = t.description;
      l.effective_date = t.date;
      l.relation_id = body->relation_id;
      t.lines.push_back(std::move(l));
    };
    if (expense) {
      add(body->category_account_id, DebitCredit::Debit, net);
      if (vat_account) add(*vat_account, DebitCredit::Debit, vat);
      add(body->payment_account_id, DebitCredit::Credit, *gross);
    } else {
      add(body->payment_account_id, DebitCredit::Debit, *gross);
      add(body->category_account_id, DebitCredit::Credit, net);
      if (vat_account) add(*vat_account, DebitCredit::Credit, vat);
    }
  }
  // Built by the server: the year and period come from the date; no
  // currency, no duplicate test, no checks; a failed approval pass holds it.
  journal::BookingOptions options;
  options.convert_currency = false;
  options.check_duplicates = false;
  options.derive_period = true;
  options.run_checks = false;
  options.requester = current_user_id(request);
  auto booked = journal::book_transaction(*state.db, std::move(t), options);
  if (!booked) return error_response(std::move(booked.error()));
  const std::int64_t id = booked->id;
  Json answer = Json::object();
  answer["status"] = "created";
  answer["id"] = id;
  answer["vat_amount"] = vat.to_string();
  answer["net_amount"] = net.to_string();
  if (vat_account) {
    answer["vat_account_used"] = *vat_account;
  } else {
    answer["vat_account_used"] = nullptr;
  }
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::transactions
