// The booking-template module under /api/v1/templates: templates saved,
// listed, read, looked up for a relation or a bank line, deleted, booked once
// now (run-one), and the due recurring ones booked on request
// (run-recurring). Every route resolves its company through the request
// context; saving and booking also need `booking.create` there, deleting
// needs `journal.manage` as well (a template is standing set-up of the books
// that others' recurring bookings rely on).
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::templates {

// The permission every changing template route needs.
inline constexpr std::string_view kTemplateWriteKey = "booking.create";
// What deleting a template needs on top of kTemplateWriteKey.
inline constexpr std::string_view kTemplateDeleteKey = "journal.manage";

// The get and delete query: `id` (empty when absent) and the company.
struct TemplateIdQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
};
core::query::Result<TemplateIdQuery> read_template_id_query(std::string_view raw);

http::Response save_template(const AppState& state, http::Request& request);
http::Response list_templates(const AppState& state, http::Request& request);
http::Response get_template(const AppState& state, http::Request& request);
http::Response list_templates_for_relation(const AppState& state, http::Request& request);
http::Response template_for_match(const AppState& state, http::Request& request);
http::Response delete_template(const AppState& state, http::Request& request);
http::Response run_recurring_templates(const AppState& state, http::Request& request);
http::Response run_one_template(const AppState& state, http::Request& request);

http::Router build_templates_router(const SharedState& state);

}  // namespace tallvane::api::routes::templates
