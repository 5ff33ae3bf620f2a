/*
 * Answers two read requests about one ledger account: its balance and a page of its entries. Both
 * parse the query, normalise the company, take a connection from the shared state and leave the
 * reading to the storage or ledger layer; the code here fills in defaults and shapes the JSON. A
 * failure at one of these steps ends the request with an error response.
 */
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ledger/ledger_routes.hpp"
#include "core/json_write.hpp"
#include "ledger/account_entries.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::api::routes::ledger {

namespace {

core::json::Json entry_json(const tallvane::ledger::AccountEntry& e) {
  core::json::Json j = core::json::Json::object();
  j["transaction_id"] = e.transaction_id;
  j["line_nr"] = e.line_nr;
  j["journal_id"] = e.journal_id;
  j["date"] = e.date;
  j["tx_description"] = e.tx_description;
  j["description"] = e.description;
  j["amount"] = e.amount;
  j["debit_credit"] = e.debit_credit;
  // These two keys stay in the entry as null when there is no value, so its shape does not vary.
  core::json::set_or_null(j, "relation_id", e.relation_id);
  core::json::set_or_null(j, "doc_ref", e.doc_ref);
  return j;
}

}  // namespace

http::Response ledger_balance(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ledger_balance_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  // A missing id is read as the empty id and a missing year as 2025, whatever today's date is; a
  // missing up_to_period is passed on unset.
  auto balance =
      storage::get_account_balance(**conn, company, q->id.value_or(""),
                                   q->fiscal_year.value_or(kDefaultFiscalYear), q->up_to_period);
  if (!balance) return error_response(std::move(balance.error()));
  core::json::Json body;
  storage::to_json(body, *balance);
  return json_answer(body);
}

http::Response ledger_entries(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ledger_entries_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  // Same page rules as every list: pages from 1, the client page size capped.
  const storage::ListParams params = storage::client_list_params(
      std::nullopt, std::nullopt, q->page.value_or(1), q->per_page.value_or(100));
  // Computing the offset can fail, so it is settled before a connection is taken.
  auto offset = storage::page_offset(params);
  if (!offset) return error_response(std::move(offset.error()));
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto page = tallvane::ledger::load_account_entries(**conn, company, q->id.value_or(""),
                                                     q->fiscal_year.value_or(kDefaultFiscalYear),
                                                     params.per_page, *offset);
  if (!page) return error_response(std::move(page.error()));

  core::json::Json items = core::json::Json::array();
  for (const tallvane::ledger::AccountEntry& e : page->items) items.push_back(entry_json(e));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  body["total"] = page->total;
  // Page and size are echoed from params, not from the query, so the client sees the size that was
  // applied.
  body["page"] = params.page;
  body["per_page"] = params.per_page;
  return json_answer(body);
}

}  // namespace tallvane::api::routes::ledger
