// api router — builds the whole API under /api/v1/: every module router
// nested at its prefix (in the fixed order of `api_modules`), wrapped in the
// layers, innermost first: audit trail, authentication, CORS, request tracing,
// security headers. The router has no fallback: a path no API route matches
// falls through to whatever serves unknown paths around it (the static files).
// Built once at start-up; the frozen router may serve any number of threads.
//
// Adding a module: write its `build_<x>_router(const SharedState&)` and put it
// in its row of `api_modules()` (router.cpp) in place of `empty_module`.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/layers/cors.hpp"
#include "api/module.hpp"
#include "http/router.hpp"

namespace tallvane::api {

struct ApiModule {
  std::string_view prefix;  // "/api/v1/relations"; the questions router sits at "/api/v1"
  ModuleBuilder build;
};

// The 52 prefixes with their builders, in nesting order.
std::vector<ApiModule> api_modules();

// The API router for `state`: TALLVANE_CORS_ORIGINS from the environment and
// the modules of api_modules(). Makes the audit queue when the state has none.
http::Router build_api_router(AppState state);

// The same with the modules and CORS settings given (tests mount their own
// routers at real prefixes this way).
http::Router build_api_router(AppState state, std::vector<ApiModule> modules, CorsSettings cors);

// The request-body limit of a route: the default 2 MiB, raised for the two
// upload routes that take larger files (25 MiB documents, 10 MiB phone
// captures) by room for the multipart framing and text fields. For
// http::ServerOptions::body_limit.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMultipartFramingAllowance = 64 * 1024;
std::size_t api_body_limit(std::string_view method, std::string_view path);
// The upload of a whole database for a restore.
inline constexpr std::size_t kRestoreUploadBodyLimit = 512 * 1024 * 1024;
// Routes whose bodies the server writes to a temporary file as they arrive
// (the restore upload). For http::ServerOptions::spool_body.
bool api_spooled_body(std::string_view method, std::string_view path);

// Plugs the API into the start-up shell's application: merges the API router
// into `app`. The shell adds its fallback (static files) and outer layers
// after this call.
void install_api(http::Router& app, AppState state);

}  // namespace tallvane::api
