// imports module — master data from the ";" CSV files the exports write,
// under /api/v1/imports: POST /csv/relations (`relations.manage` in the
// query's company), /csv/vat-codes (`ledger.manage` there), /csv/exchange-rates
// and /csv/currencies (installation-wide: `admin.settings` in `default`).
// Query `company_id` and `dry_run` ("true" or "false"); the file is the
// multipart part named "file". The import itself is master_import::import_csv.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::imports {

struct ImportQuery {
  std::optional<std::string> company_id;
  std::optional<bool> dry_run;
};

core::query::Result<ImportQuery> read_import_query(std::string_view raw);

http::Router build_imports_router(const SharedState& state);

}  // namespace tallvane::api::routes::imports
