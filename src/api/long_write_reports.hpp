// api long-write reports — one rule for every report of a company's figures
// while a long write of that company runs (a bulk move, an import, an
// upload): its figures would mix moved and unmoved lines, a state the
// company never had, so the report answers the coded 503
// "error.long_write.running" (the company, the running write's kind and
// start) with retry-after, as the copies and exports do. A report read
// while a long write began (and perhaps ended) is answered so too. The
// reports: every GET under /api/v1/reports/, the custom reports (run,
// preview, dashboard, dashboard data), the annual report's figures
// (generate, PDF, multi-year, capital mutations), an account's balance and
// the ICP statement. Thread-safety: the layer holds only the shared state.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

// Whether a request is one of the reports of figures.
bool is_figure_report(std::string_view method, std::string_view path);

// The layer, inside the authentication layer (it needs the company the
// caller was admitted to).
http::Layer long_write_reports_layer(SharedState state);

}  // namespace tallvane::api
