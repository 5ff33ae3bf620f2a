// exports module under /api/v1/exports: a company's data as downloads. GET
// /full (the whole company as a ZIP archive) and six CSV files: /csv/relations,
// /csv/vat-codes, /csv/templates, /csv/periods (the query's company) and
// /csv/exchange-rates, /csv/currencies (the installation's). The accountant
// bundle's two routes are added by add_bundle_routes (bundle_routes.cpp).
//
// Keys: every route needs `report.export` in the query's company; /full also
// `admin.audit`, as it carries the audit log, and counts under "full_export"
// on the action limiter once the keys have passed.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string>
#include <string_view>

#include <memory>
#include <string_view>

#include "api/app_state.hpp"
#include "exports/zip_archive.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::exports {

inline constexpr std::string_view kExportPermission = "report.export";

// 200 "application/zip" with the archive streamed from its file, which is
// removed before the first byte goes out; the name RFC 6266-encoded. `held`
// (the caller's download place, ExportPlaces::download) goes with the file;
// refused as finished_file_answer refuses; with the build's `room`
// (ExportPlaces::room) the file takes its bytes from that room.
http::Response zip_download_answer(const AppState& state, std::string_view file_name,
                                   tallvane::exports::ZipFile archive,
                                   std::shared_ptr<void> held = {},
                                   std::shared_ptr<BuildRoom> room = nullptr);

// 200 "text/csv; charset=utf-8", the UTF-8 byte-order mark and the text.
http::Response csv_download_answer(std::string_view file_name, std::string_view text);

http::Router build_exports_router(const SharedState& state);

}  // namespace tallvane::api::routes::exports
