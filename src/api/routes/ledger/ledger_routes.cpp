/*
 * Serves the chart of accounts: listing, reading, creating, updating and deleting, plus the router
 * that also binds the balance and entries handlers. The reads normalise the company from the query
 * and go straight to storage. The changes first authorise the caller, then check the request
 * against stored data on a short-lived connection, and last give carry_out_change the request, a
 * payload text and two closures: one that writes and one that builds the answer. The early checks
 * run outside the write's transaction, so the data they saw may have changed by the time the write
 * runs.
 */
#include "api/routes/ledger/ledger_routes.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "core/json_write.hpp"
#include "ledger/master_records.hpp"
#include "storage/delete_guard.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::api::routes::ledger {

namespace {

constexpr std::string_view kManage = "ledger.manage";
constexpr std::string_view kEntity = "ledger_account";

using storage::DomainError;
using storage::LedgerAccount;

core::json::Result<LedgerAccount> read_account(core::json::Value v) {
  return core::json::FromJson<LedgerAccount>::read(v);
}

// Matching is exact and case-sensitive: "B" and "Balance" give the same filter, while "b" or an
// unknown word gives none, just as a missing parameter does, and is not an error.
std::optional<storage::AccountType> type_filter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "B" || *text == "Balance") return storage::AccountType::Balance;
  if (*text == "P" || *text == "ProfitLoss") return storage::AccountType::ProfitLoss;
  return std::nullopt;
}

// The account as JSON text for the approval request: the proposed account on a save, the stored
// one on a deletion.
std::string account_json_text(const LedgerAccount& account) {
  core::json::Json j;
  storage::to_json(j, account);
  return core::json::dump(j);
}

// A creation or an update of an account: the body's company for the caller
// with `ledger.manage`, the checks of the write before the approval step (so
// no change that could never be applied is held for approval), then the
// approval step and the write, checked again in its transaction.
http::Response save_account(const AppState& state, http::Request& request, bool create) {
  auto body = read_json_body(request, read_account);
  if (!body) return std::move(body.error());
  LedgerAccount account = std::move(*body);
  auto company = authorise(state, request, account.company_id, kManage);
  if (!company) return error_response(std::move(company.error()));
  // The authorised company overwrites the body's before validation, so the checks, the payload and
  // the write share it.
  account.company_id = *company;
  if (auto ok = tallvane::ledger::validate_ledger_account(account, create); !ok)
    return error_response(std::move(ok.error()));
  {
    // Needed only for the existence check; carry_out_change takes a connection of its own.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // must_exist is the opposite of create: creating account 1000 is checked with false, updating
    // it with true. An empty optional means the change fits.
    if (auto refused = master_data::refuse_unless_fits(
            storage::ledger_account_exists(**conn, account.company_id, account.id), !create,
            "LedgerAccount", account.id)) {
      return std::move(*refused);
    }
  }
  // A creation sends no entity id; its id is in the payload. The closures capture account by
  // reference, which holds because carry_out_change calls them before it returns.
  return master_data::carry_out_change(
      state,
      {account.company_id, std::string(kEntity), create ? "create" : "update",
       create ? std::nullopt : std::optional<std::string>(account.id), current_user_id(request),
       account_json_text(account)},
      [&](storage::Connection& conn) {
        return tallvane::ledger::save_ledger_account(conn, account, create);
      },
      [&] {
        return create ? master_data::status_answer("created", account.id)
                      : master_data::status_answer("updated");
      });
}

}  // namespace

http::Response ledger_list(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ledger_list_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const storage::LedgerAccountFilter filter{q->search, type_filter(q->account_type), q->category};
  const storage::ListParams params = storage::client_list_params(
      q->sort_by, q->sort_dir, q->page.value_or(1), q->per_page.value_or(100));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto page = storage::list_ledger_accounts(**conn, company, filter, params);
  if (!page) return error_response(std::move(page.error()));
  return json_answer(core::json::Json(*page));
}

http::Response ledger_get(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::string id = q->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto account = storage::load_ledger_account(**conn, company, id);
  // Two outcomes are told apart: a read that failed, and a read that worked but found no account.
  if (!account) return error_response(std::move(account.error()));
  if (!*account) return error_response(DomainError::not_found("LedgerAccount", id));
  return json_answer(core::json::Json(**account));
}

http::Response ledger_create(const AppState& state, http::Request& request) {
  return save_account(state, request, true);
}

http::Response ledger_update(const AppState& state, http::Request& request) {
  return save_account(state, request, false);
}

http::Response ledger_delete(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kManage);
  if (!company) return error_response(std::move(company.error()));
  const std::string id = q->id.value_or("");
  // Filled inside the block below and used after it, when the lookup's connection is gone.
  std::string payload;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto account = storage::load_ledger_account(**conn, *company, id);
    if (!account) return error_response(std::move(account.error()));
    if (!*account) return error_response(DomainError::not_found("LedgerAccount", id));
    payload = account_json_text(**account);
    // The booking-line guard before the approval step as well, so a deletion
    // that could never be carried out is not held for approval.
    if (auto unused = storage::check_ledger_account_unused(**conn, *company, id); !unused) {
      return error_response(std::move(unused.error()));
    }
  }
  // The removal works by company and id alone; the account read above serves the existence check
  // and the payload.
  return master_data::carry_out_change(
      state, {*company, std::string(kEntity), "delete", id, current_user_id(request), payload},
      [&](storage::Connection& conn) {
        return tallvane::ledger::remove_ledger_account(conn, *company, id);
      },
      [] { return master_data::status_answer("deleted"); });
}

// GET and POST on "/" are separate routes, for the list and for creation; the others have a path
// of their own.
http::Router build_ledger_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, ledger_list));
  r.post("/", with_state(state, ledger_create));
  r.get("/get", with_state(state, ledger_get));
  r.put("/update", with_state(state, ledger_update));
  r.del("/delete", with_state(state, ledger_delete));
  r.get("/balance", with_state(state, ledger_balance));
  r.get("/entries", with_state(state, ledger_entries));
  return r;
}

}  // namespace tallvane::api::routes::ledger
