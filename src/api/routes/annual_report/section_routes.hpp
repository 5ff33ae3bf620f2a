// The handlers of the section routes and of the proposed sections.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::annual_report {

// The six handlers share the signature of the stakeholder handlers, which `with_state` binds to
// routes there. The request comes in by non-const reference, so a handler may change it, while the
// application state stays const.
http::Response list_annual_report_sections(const AppState& state, http::Request& request);
http::Response create_annual_report_section(const AppState& state, http::Request& request);
http::Response update_annual_report_section(const AppState& state, http::Request& request);
http::Response delete_annual_report_section(const AppState& state, http::Request& request);
http::Response reorder_annual_report_sections(const AppState& state, http::Request& request);
http::Response suggest_mappings(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::annual_report
