#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ledger/ledger_routes.hpp"
#include "core/json_write.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::api::routes::ledger {

namespace {

constexpr std::string_view kEntriesSql = R"(
SELECT tl.transaction_id, tl.line_nr, t.journal_id, t.date AS tx_date,
       t.description AS tx_desc, tl.description, tl.amount, tl.debit_credit,
       tl.relation_id, tl.doc_ref
  FROM transaction_lines tl
  JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
 WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
 ORDER BY t.date, t.id, tl.line_nr
 LIMIT ?4 OFFSET ?5)";

constexpr std::string_view kEntriesCountSql = R"(
SELECT COUNT(*)
  FROM transaction_lines tl
  JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
 WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1)";

core::json::Json entry_json(const AccountEntry& e) {
  core::json::Json j = core::json::Json::object();
  j["transaction_id"] = e.transaction_id;
  j["line_nr"] = e.line_nr;
  j["journal_id"] = e.journal_id;
  j["date"] = e.date;
  j["tx_description"] = e.tx_description;
  j["description"] = e.description;
  j["amount"] = e.amount;
  j["debit_credit"] = e.debit_credit;
  core::json::set_or_null(j, "relation_id", e.relation_id);
  core::json::set_or_null(j, "doc_ref", e.doc_ref);
  return j;
}

}  // namespace

storage::Result<AccountEntriesPage> load_account_entries(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::string_view account_id,
                                                         std::int32_t fiscal_year,
                                                         std::int64_t limit, std::int64_t offset) {
  const std::vector<storage::Value> keys{std::string(company_id), std::string(account_id),
                                         std::int64_t{fiscal_year}};
  std::vector<storage::Value> params = keys;
  params.emplace_back(limit);
  params.emplace_back(offset);
  auto rows = conn.query(kEntriesSql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count = conn.query_one(kEntriesCountSql, keys);
  if (!count) return std::unexpected(std::move(count.error()));

  AccountEntriesPage page;
  page.total = *count ? (*count)->int64(0) : 0;
  page.items.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    AccountEntry e;
    e.transaction_id = row.int64(0);
    e.line_nr = row.int64(1);
    e.journal_id = row.str(2);
    e.date = row.str(3);
    e.tx_description = row.str(4);
    e.description = row.str(5);
    e.amount = row.str(6);
    e.debit_credit = row.str(7);
    e.relation_id = row.text(8);
    e.doc_ref = row.text(9);
    page.items.push_back(std::move(e));
  }
  return page;
}

http::Response ledger_balance(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ledger_balance_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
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
  auto offset = storage::page_offset(params);
  if (!offset) return error_response(std::move(offset.error()));
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto page = load_account_entries(**conn, company, q->id.value_or(""),
                                   q->fiscal_year.value_or(kDefaultFiscalYear), params.per_page,
                                   *offset);
  if (!page) return error_response(std::move(page.error()));

  core::json::Json items = core::json::Json::array();
  for (const AccountEntry& e : page->items) items.push_back(entry_json(e));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  body["total"] = page->total;
  body["page"] = params.page;
  body["per_page"] = params.per_page;
  return json_answer(body);
}

}  // namespace tallvane::api::routes::ledger
