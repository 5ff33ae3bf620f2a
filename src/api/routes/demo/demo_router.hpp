// demo module — POST /api/v1/demo/seed loads the demo administration
// (demo_fixture.hpp) into a company the caller may use, optionally after
// wiping its books. Needs `admin.settings` in company `default`.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::demo {

http::Router build_demo_router(const SharedState& state);

}  // namespace tallvane::api::routes::demo
