// api modules — what every API module under routes/ has in common: a builder
// that takes the shared state and returns the module's router, with routes
// relative to the prefix the API router nests it under, and handlers of the
// shape `Response handler(const AppState&, Request&)` bound to the state.
//
//   http::Router build_vat_router(const SharedState& state) {
//     http::Router r;
//     r.get("/codes", with_state(state, list_vat_codes));
//     return r;
//   }
//
// Thread-safety: bound handlers share the state read-only; any thread may run them.
#pragma once

#include <functional>
#include <utility>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api {

using StateHandler = std::function<http::Response(const AppState&, http::Request&)>;
using ModuleBuilder = std::function<http::Router(const SharedState&)>;

// A handler that receives the shared state with every request.
inline http::Handler with_state(SharedState state, StateHandler handler) {
  return [state = std::move(state), handler = std::move(handler)](http::Request& request) {
    return handler(*state, request);
  };
}

// The router of a module that is not built yet: no routes, so its paths fall
// through to what serves unknown paths.
inline http::Router empty_module(const SharedState&) { return http::Router(); }

}  // namespace tallvane::api
