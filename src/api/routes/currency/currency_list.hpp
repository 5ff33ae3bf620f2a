// The installation's currency list under /api/v1/currency/currencies:
// reading it, saving a currency, deleting one and switching one on or off
// (currency/currency_list.hpp). The list is shared by every company, so the
// writes need `admin.settings` in company `default`; reading needs a
// signed-in caller.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::currency {

struct SaveCurrencyBody {
  std::string code;
  std::string name;
  std::optional<std::string> symbol;     // none: ""
  std::optional<std::int32_t> decimals;  // none: 2
  std::optional<bool> active;            // none: true
};

struct ToggleCurrencyBody {
  std::string code;
  bool active = false;
};

struct DeleteCurrencyQuery {
  std::optional<std::string> code;
};

core::json::Result<SaveCurrencyBody> read_SaveCurrencyBody(core::json::Value v);
core::json::Result<ToggleCurrencyBody> read_ToggleCurrencyBody(core::json::Value v);
core::query::Result<DeleteCurrencyQuery> read_delete_currency_query(std::string_view raw);

http::Response list_currencies(const AppState& state, http::Request& request);
http::Response save_currency(const AppState& state, http::Request& request);
http::Response delete_currency(const AppState& state, http::Request& request);
http::Response toggle_currency(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::currency
