// The ledger-account module under /api/v1/ledger: the chart of accounts listed
// and read, accounts created, changed and deleted (through the approval step,
// with `ledger.manage`), and an account's balance and posted entries over a
// fiscal year. Reading routes rely on the frame's company check of the query.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"
#include "storage/records/ledger_account.hpp"

namespace tallvane::api::routes::ledger {

struct LedgerListQuery {
  std::optional<std::string> search;
  std::optional<std::string> account_type;
  std::optional<std::string> category;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> company_id;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};

struct IdQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
};

struct LedgerBalanceQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint8_t> up_to_period;
};

struct LedgerEntriesQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};

core::query::Result<LedgerListQuery> read_ledger_list_query(std::string_view raw);
core::query::Result<IdQuery> read_id_query(std::string_view raw);
core::query::Result<LedgerBalanceQuery> read_ledger_balance_query(std::string_view raw);
core::query::Result<LedgerEntriesQuery> read_ledger_entries_query(std::string_view raw);

// The fiscal year the balance and entries read when none is asked for.
inline constexpr std::int32_t kDefaultFiscalYear = 2025;

http::Response ledger_list(const AppState& state, http::Request& request);
http::Response ledger_get(const AppState& state, http::Request& request);
http::Response ledger_create(const AppState& state, http::Request& request);
http::Response ledger_update(const AppState& state, http::Request& request);
http::Response ledger_delete(const AppState& state, http::Request& request);
http::Response ledger_balance(const AppState& state, http::Request& request);
http::Response ledger_entries(const AppState& state, http::Request& request);

http::Router build_ledger_router(const SharedState& state);

}  // namespace tallvane::api::routes::ledger
