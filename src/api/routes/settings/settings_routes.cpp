#include "api/routes/settings/settings_router.hpp"

namespace tallvane::api::routes::settings {

void add_settings_routes(http::Router&, const SharedState&) {}

}  // namespace tallvane::api::routes::settings
