// web app — the one HTTP application the server answers with: the API router
// (with its own layers) beside the documentation files under /docs-raw and the
// browser front-end's files for every other path, all wrapped in six default
// response headers. Composed once at start-up; the resulting handler is
// immutable and serves any number of threads at once.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "platform/environment.hpp"

namespace tallvane::web {

// Where the front-end is found when neither STATIC_DIR nor a `static` beside
// the executable exists: the source tree, for a developer starting the server
// from its root.
inline constexpr std::string_view kStaticDevPath = "src/web/static";

inline constexpr std::string_view kDocsPrefix = "/docs-raw";

// Front-end files may be cached briefly; everything else not at all.
inline constexpr std::string_view kStaticCacheControl = "public, max-age=300, must-revalidate";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

struct DefaultHeader {
  std::string_view name;
  std::string_view value;
};

// The outer header layers, innermost first; each sets its header only when
// the answer does not carry it yet, so the API's own values win on its answers.
inline constexpr std::array<DefaultHeader, 6> kDefaultHeaders = {{
    {"cache-control", "no-cache, no-store, must-revalidate"},
    {"content-security-policy", kContentSecurityPolicy},
    {"x-frame-options", "DENY"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"permissions-policy", "camera=(self), microphone=(), geolocation=(), payment=()"},
}};

// A layer that sets `name` to `value` on answers that lack it.
http::Layer default_header_layer(std::string_view name, std::string_view value);

// One folder rule for both file trees: the variable's value as written when it
// is set (and UTF-8); else `entry` beside the executable when anything of that
// name exists there; else `fallback`, relative to the working folder.
std::filesystem::path resolve_folder(const std::optional<std::string>& variable,
                                     const std::optional<std::filesystem::path>& executable_dir,
                                     std::string_view entry, const std::filesystem::path& fallback);

struct AppFolders {
  std::filesystem::path static_dir;
  std::filesystem::path docs_dir;
};

// STATIC_DIR ("static" beside the executable, else kStaticDevPath) and
// DOCS_DIR ("docs" beside the executable, else "docs").
AppFolders resolve_app_folders(const platform::EnvLookup& env,
                               const std::optional<std::filesystem::path>& executable_dir);

// The application: `api` merged in, the documentation service (compressed)
// under /docs-raw, the front-end service (compressed, then given its cache
// header) as the fallback for every other path — unknown /api/v1/ paths
// included — and the six default headers around all of it.
http::Handler compose_application(http::Router api, const AppFolders& folders);

// The admission of uploads the server asks before it reads a large body
// (api::ApiApplication::upload_admission) with the same six default headers
// around its answers, for api::set_api_body_rules.
http::Handler compose_upload_admission(http::Router admission);

}  // namespace tallvane::web
