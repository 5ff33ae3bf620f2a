/*
 * Builds the server's top-level handler by nesting layers around the API router and two file
 * services, and picks the folders those services read. A request passes inward through the layers,
 * and the answer gets its headers on the way back out. Inner layers therefore decide first, and
 * the default headers only fill gaps.
 */
#include "web/app.hpp"

#include <system_error>
#include <utility>

#include "http/compression.hpp"
#include "http/file_service.hpp"
#include "web/config.hpp"

namespace tallvane::web {

namespace fs = std::filesystem;

namespace {

// Layer and handler are moved into the closure, so the result owns both and can be wrapped again;
// the outermost wrap sees the request first and the answer last.
http::Handler wrap(http::Layer layer, http::Handler inner) {
  return [layer = std::move(layer), inner = std::move(inner)](http::Request& request) {
    return layer(request, inner);
  };
}

// Sets the front-end's cache header on every answer of its service, replacing
// whatever the file service chose, its 404 and 405 answers included.
http::Layer static_cache_layer() {
  return [](http::Request& request, const http::Next& next) {
    http::Response response = next(request);
    response.headers.set("cache-control", kStaticCacheControl);
    return response;
  };
}

}  // namespace

http::Layer default_header_layer(std::string_view name, std::string_view value) {
  // The views are copied into strings because the layer outlives this call.
  return [name = std::string(name), value = std::string(value)](http::Request& request,
                                                                const http::Next& next) {
    http::Response response = next(request);
    if (!response.headers.has(name)) response.headers.set(name, value);
    return response;
  };
}

fs::path resolve_folder(const std::optional<std::string>& variable,
                        const std::optional<fs::path>& executable_dir, std::string_view entry,
                        const fs::path& fallback) {
  // A variable that holds an empty string still counts as set and gives an empty path.
  if (variable) return fs::path(*variable);
  if (executable_dir && !executable_dir->empty()) {
    const fs::path beside = *executable_dir / entry;
    std::error_code ec;
    // The link itself is tested, not its target, so a dangling `static` link is still chosen over
    // the fallback. With the error code passed, a failed lookup reads as "not there" instead of
    // throwing.
    if (fs::exists(fs::symlink_status(beside, ec))) return beside;
  }
  return fallback;
}

AppFolders resolve_app_folders(const platform::EnvLookup& env,
                               const std::optional<fs::path>& executable_dir) {
  return AppFolders{
      resolve_folder(env_text(env, "STATIC_DIR"), executable_dir, "static", kStaticDevPath),
      resolve_folder(env_text(env, "DOCS_DIR"), executable_dir, "docs", "docs"),
  };
}

http::Handler compose_application(http::Router api, const AppFolders& folders) {
  const http::FileService docs(folders.docs_dir);
  const http::FileService front_end(folders.static_dir);

  http::Router app;
  app.merge(std::move(api));
  app.nest_service(kDocsPrefix, wrap(http::compression_layer(), docs.handler()));
  // The front-end's cache header is already on the answer when the default layers run, so their
  // `cache-control` leaves it alone.
  app.fallback(wrap(static_cache_layer(), wrap(http::compression_layer(), front_end.handler())));
  for (const DefaultHeader& h : kDefaultHeaders) app.layer(default_header_layer(h.name, h.value));
  return std::move(app).into_handler();
}

http::Handler compose_upload_admission(http::Router admission) {
  for (const DefaultHeader& h : kDefaultHeaders) {
    admission.layer(default_header_layer(h.name, h.value));
  }
  return std::move(admission).into_handler();
}

}  // namespace tallvane::web
