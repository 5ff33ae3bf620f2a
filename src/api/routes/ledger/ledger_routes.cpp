#include "api/routes/ledger/ledger_routes.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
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

std::optional<storage::AccountType> type_filter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "B" || *text == "Balance") return storage::AccountType::Balance;
  if (*text == "P" || *text == "ProfitLoss") return storage::AccountType::ProfitLoss;
  return std::nullopt;
}

std::string account_json_text(const LedgerAccount& account) {
  core::json::Json j;
  storage::to_json(j, account);
  return core::json::dump(j);
}

// The rules of a stored account, checked before the approval step so that no
// change that could never be applied is held for approval.
storage::Result<void> validate_account(const LedgerAccount& account) {
  if (core::trim(account.id).empty()) {
    return storage::fail(DomainError::validation("Account ID cannot be empty"));
  }
  if (core::trim(account.description).empty()) {
    return storage::fail(DomainError::validation("Account description cannot be empty"));
  }
  return {};
}

http::Response json_answer(const core::json::Json& body) {
  return http::Response::json_text(200, core::json::dump(body));
}

}  // namespace

http::Response ledger_list(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ledger_list_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const storage::LedgerAccountFilter filter{q->search, type_filter(q->account_type), q->category};
  const storage::ListParams params =
      storage::client_list_params(q->sort_by, q->sort_dir, q->page.value_or(1),
                                  q->per_page.value_or(100));
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto page = storage::list_ledger_accounts(**conn, company, filter, params);
  if (!page) return error_response(std::move(page.error()));
  core::json::Json body;
  storage::to_json(body, *page);
  return json_answer(body);
}

http::Response ledger_get(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::string id = q->id.value_or("");
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto account = storage::load_ledger_account(**conn, company, id);
  if (!account) return error_response(std::move(account.error()));
  if (!*account) return error_response(DomainError::not_found("LedgerAccount", id));
  core::json::Json body;
  storage::to_json(body, **account);
  return json_answer(body);
}

http::Response ledger_create(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_account);
  if (!body) return std::move(body.error());
  LedgerAccount account = std::move(*body);
  auto company =
      master_data::authorise_change(state, request, account.company_id, kManage);
  if (!company) return error_response(std::move(company.error()));
  account.company_id = *company;
  if (auto ok = validate_account(account); !ok) return error_response(std::move(ok.error()));
  {
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    auto exists = storage::ledger_account_exists(**conn, account.company_id, account.id);
    if (!exists) return error_response(std::move(exists.error()));
    if (*exists) return error_response(DomainError::already_exists("LedgerAccount", account.id));
  }
  if (auto answer = master_data::approval_gate(
          state, {account.company_id, std::string(kEntity), "create", std::nullopt,
                  current_user_id(request), account_json_text(account)})) {
    return std::move(*answer);
  }
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  if (auto ok = storage::insert_ledger_account(**conn, account); !ok) {
    return error_response(std::move(ok.error()));
  }
  return master_data::status_answer("created", account.id);
}

http::Response ledger_update(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_account);
  if (!body) return std::move(body.error());
  LedgerAccount account = std::move(*body);
  auto company =
      master_data::authorise_change(state, request, account.company_id, kManage);
  if (!company) return error_response(std::move(company.error()));
  account.company_id = *company;
  if (auto ok = validate_account(account); !ok) return error_response(std::move(ok.error()));
  {
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    auto exists = storage::ledger_account_exists(**conn, account.company_id, account.id);
    if (!exists) return error_response(std::move(exists.error()));
    if (!*exists) return error_response(DomainError::not_found("LedgerAccount", account.id));
  }
  if (auto answer = master_data::approval_gate(
          state, {account.company_id, std::string(kEntity), "update", account.id,
                  current_user_id(request), account_json_text(account)})) {
    return std::move(*answer);
  }
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  // Checked again with the write, so an account deleted meanwhile is not
  // reported as updated.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  auto exists = storage::ledger_account_exists(tx->conn(), account.company_id, account.id);
  if (!exists) return error_response(std::move(exists.error()));
  if (!*exists) return error_response(DomainError::not_found("LedgerAccount", account.id));
  if (auto ok = storage::update_ledger_account(tx->conn(), account); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return master_data::status_answer("updated");
}

http::Response ledger_delete(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_id_query);
  if (!q) return std::move(q.error());
  auto company = master_data::authorise_change(
      state, request,
      q->company_id ? std::optional<std::string_view>(*q->company_id) : std::nullopt, kManage);
  if (!company) return error_response(std::move(company.error()));
  const std::string id = q->id.value_or("");
  std::string payload;
  {
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    auto account = storage::load_ledger_account(**conn, *company, id);
    if (!account) return error_response(std::move(account.error()));
    if (!*account) return error_response(DomainError::not_found("LedgerAccount", id));
    payload = account_json_text(**account);
    // The booking-line guard before the approval step as well, so a deletion
    // that could never be carried out is not held for approval.
    auto used = (*conn)->query_one(
        "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2",
        {*company, id});
    if (!used) return error_response(std::move(used.error()));
    const std::int64_t lines = *used ? (*used)->int64(0) : 0;
    if (lines > 0) {
      return error_response(DomainError::validation("Cannot delete account '" + id + "': " +
                                                    std::to_string(lines) +
                                                    " transaction lines reference it"));
    }
  }
  if (auto answer = master_data::approval_gate(
          state, {*company, std::string(kEntity), "delete", id, current_user_id(request),
                  payload})) {
    return std::move(*answer);
  }
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  auto exists = storage::ledger_account_exists(tx->conn(), *company, id);
  if (!exists) return error_response(std::move(exists.error()));
  if (!*exists) return error_response(DomainError::not_found("LedgerAccount", id));
  // Existence, the booking-line count and the delete in one transaction.
  if (auto ok = storage::delete_ledger_account(tx->conn(), *company, id); !ok) {
    return error_response(std::move(ok.error()));
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return master_data::status_answer("deleted");
}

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
