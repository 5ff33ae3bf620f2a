// http::Router — maps a method and a path to a handler through a segment trie:
// static segments, `:name` parameters, nested routers under prefixes, mounted
// services, fallbacks and layers. Built once at start-up on one thread, then
// frozen (`into_handler` or `freeze`); a frozen router is immutable and may be
// called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace tallvane::http {

// Attached to a request that a mounted service receives with the mount prefix
// removed from `path`/`target`: the path as the client sent it.
struct OriginalPath {
  std::string path;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route. `path` starts with "/"; a segment ":name" captures one
  // non-empty segment into Request::params (percent-decoded). A GET route also
  // answers HEAD. Registering the same method and path twice aborts start-up.
  Router& route(std::string_view method, std::string_view path, Handler h);
  Router& get(std::string_view path, Handler h) { return route("GET", path, std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route("POST", path, std::move(h)); }
  Router& put(std::string_view path, Handler h) { return route("PUT", path, std::move(h)); }
  Router& patch(std::string_view path, Handler h) { return route("PATCH", path, std::move(h)); }
  Router& del(std::string_view path, Handler h) { return route("DELETE", path, std::move(h)); }
  // Answers every method at `path`.
  Router& any(std::string_view path, Handler h);

  // Adds every route of `inner` under `prefix` (no trailing "/"): the inner
  // route "/" answers at the prefix itself, "/get" at prefix + "/get". The
  // inner layers stay on the inner routes only. When `inner` has a fallback,
  // it answers unmatched paths at or below the prefix; otherwise such paths
  // reach this router's fallback.
  Router& nest(std::string_view prefix, Router&& inner);
  // Hands every request at or below `prefix` (any method) to `service`, with
  // the prefix removed from the path ("/" when nothing is left) and the
  // original path attached as OriginalPath. Routes still win over it.
  Router& nest_service(std::string_view prefix, Handler service);
  // Adds the routes, mounts and fallback of `other` at the same level.
  Router& merge(Router&& other);
  // Answers requests that match no route, nest fallback or mounted service.
  // Without one they get 404 with an empty body.
  Router& fallback(Handler h);
  // Wraps every route, mounted service and fallback added so far (including
  // the 404 and 405 answers); the last layer added runs outermost.
  Router& layer(Layer l);

  // Every route added so far as (method, path) in the order added, nested
  // routes with their prefix; the method of an `any` route is empty. Mounted
  // services and fallbacks are not routes and are not listed.
  std::vector<std::pair<std::string, std::string>> route_list() const;

  // Builds the lookup structure. After it the router takes no more routes.
  Router& freeze();
  // REQUIRES: freeze() was called.
  Response handle(Request& req) const;
  // Freezes and hands the router over as a plain handler.
  Handler into_handler() &&;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes %XX escapes; an invalid escape is kept as written.
std::string percent_decode(std::string_view text);

}  // namespace tallvane::http
