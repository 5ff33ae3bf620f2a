/*
 * Collects routes, mounts, layers and a fallback while the router is open, then turns them into a
 * trie of path segments that answers requests. Registration checks an entry and appends it to
 * plain lists, so nesting and merging re-register one router's lists in another, with adjusted
 * paths where needed. Freezing moves the lists into the trie, and later additions abort. A request
 * path is first matched to a node where a route ends; that node then picks an endpoint by method
 * or gives its 405 answer. A path that no route matches goes to the deepest mount along it, and
 * failing that to the fallback.
 */
#include "http/router.hpp"

#include "core/encoding.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallvane::http {

namespace {

// A mistake in the route tables is a programming error: stop at start-up with
// a message rather than serve a half-wired API.
[[noreturn]] void route_error(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "router: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

// The order must match kMethodNames: the value indexes both that array and Node::methods.
enum MethodIndex : int {
  kGet,
  kHead,
  kPost,
  kPut,
  kPatch,
  kDelete,
  kOptions,
  kTrace,
  kConnect,
  kMethodCount
};
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT"};

// The comparison is case-sensitive. -1 means a method outside the table, which a node keeps by
// name in `custom`.
int method_index(std::string_view m) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kMethodNames[static_cast<std::size_t>(i)] == m) return i;
  }
  return -1;
}

// Splits "/a/b/" into {"a", "b", ""}: a trailing slash is a segment of its own,
// so "/x" and "/x/" are different paths.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading '/', so the path must not be empty: substr(1) would throw on "". For "/" it
  // yields one empty segment. The returned views point into the caller's string and last only as
  // long as it does.
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

void check_path(std::string_view path) {
  if (path.empty() || path.front() != '/') route_error("path must start with '/'", path);
  for (std::string_view seg : split_path(path)) {
    if (seg.starts_with(':') && seg.size() == 1) route_error("parameter without a name", path);
    if (seg.starts_with('*')) route_error("wildcard segments are not supported", path);
  }
}

void check_prefix(std::string_view prefix) {
  // The size check also rejects "/" itself, so joining a prefix and a path never gives a double
  // slash at the seam.
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() == '/') {
    route_error("a nest prefix starts with '/' and does not end with '/'", prefix);
  }
  // Mounts are found by walking static segments alone, so a parameter in a prefix could not be
  // matched there.
  if (prefix.find(':') != std::string_view::npos) {
    route_error("a nest prefix cannot hold parameters", prefix);
  }
}

// The path with parameter names blanked: two routes with the same shape and
// method are the same route.
std::string shape_of(std::string_view path) {
  std::string out;
  for (std::string_view seg : split_path(path)) {
    out += '/';
    if (seg.starts_with(':')) {
      // "/users/:id" and "/users/:name" both become "/users/:". No static segment can look like
      // this, since check_path rejects a bare ":".
      out += ':';
    } else {
      out += seg;
    }
  }
  return out;
}

std::string join_prefix(std::string_view prefix, std::string_view path) {
  // An inner "/" answers at the prefix itself: "/api" with "/" gives "/api", while "/api" with
  // "/get" gives "/api/get".
  if (path == "/") return std::string(prefix);
  std::string out(prefix);
  out += path;
  return out;
}

Handler wrap(const Layer& layer, Handler inner) {
  // The closure owns copies of the layer and the inner handler, so neither depends on the router's
  // lists staying alive.
  return [layer, inner = std::move(inner)](Request& req) { return layer(req, inner); };
}

Handler wrap_all(Handler h, const std::vector<Layer>& layers) {
  // Each pass wraps the result of the one before: layers {A, B} around h run as B, then A, then h.
  for (const Layer& l : layers) h = wrap(l, std::move(h));
  return h;
}

// Together with std::equal_to<> this lets `statics` be searched with a string_view, without
// building a std::string per segment on each request.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct RouteDef {
  std::string method;  // empty: any method
  std::string path;
  Handler handler;
};

struct MountDef {
  std::string prefix;
  Handler handler;
  bool strip = false;  // a mounted service sees the path below the prefix
};

struct Endpoint {
  Handler handler;
  // Kept per endpoint, not per node: "/users/:id" and "/users/:name/posts" share one parameter
  // node but name its value differently.
  std::vector<std::string> names;  // parameter names, in path order
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> statics;
  // A single child serves all parameter names at this position.
  std::unique_ptr<Node> param;
  std::array<std::unique_ptr<Endpoint>, kMethodCount> methods;
  std::map<std::string, Endpoint, std::less<>> custom;
  std::unique_ptr<Endpoint> any;
  Handler not_allowed;  // set on every node where a route ends
  Handler mount;
  bool mount_strips = false;

  bool terminal() const { return static_cast<bool>(not_allowed) || any != nullptr; }

  const Endpoint* select(std::string_view method) const {
    const int i = method_index(method);
    if (i >= 0 && methods[static_cast<std::size_t>(i)]) {
      return methods[static_cast<std::size_t>(i)].get();
    }
    // HEAD uses the GET endpoint when it has none of its own, and does so before the any-method
    // endpoint is considered.
    if (i == kHead && methods[kGet]) return methods[kGet].get();
    if (i < 0) {
      auto it = custom.find(method);
      if (it != custom.end()) return &it->second;
    }
    return any.get();
  }

  std::string allow_header() const {
    std::string out;
    auto add = [&out](std::string_view m) {
      if (!out.empty()) out += ',';
      out += m;
    };
    for (int i = 0; i < kMethodCount; ++i) {
      // Lists HEAD wherever select would answer it through GET, so a node with GET and POST yields
      // "GET,HEAD,POST".
      if (methods[static_cast<std::size_t>(i)] || (i == kHead && methods[kGet])) {
        add(kMethodNames[static_cast<std::size_t>(i)]);
      }
    }
    for (const auto& [name, ep] : custom) add(name);
    return out;
  }
};

Node* descend_static(Node* n, std::string_view seg) {
  auto it = n->statics.find(seg);
  if (it == n->statics.end()) {
    it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
  }
  return it->second.get();
}

// Walks the path from the root and creates the nodes that are missing. It also accepts a shape,
// whose bare ":" segments lead to the same parameter nodes; `names` is null then, as a shape has
// no names to collect.
Node* descend(Node* root, std::string_view path, std::vector<std::string>* names) {
  Node* n = root;
  for (std::string_view seg : split_path(path)) {
    if (seg.starts_with(':')) {
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      if (names != nullptr) names->emplace_back(seg.substr(1));
    } else {
      n = descend_static(n, seg);
    }
  }
  return n;
}

const Node* match(const Node* n, const std::vector<std::string_view>& segs, std::size_t i,
                  std::vector<std::string_view>& values) {
  // The method plays no part here: the first node found where a route ends is final, and a method
  // it lacks leads to 405, not to a search of other branches.
  if (i == segs.size()) return n->terminal() ? n : nullptr;
  const std::string_view seg = segs[i];
  // With routes "/a/b/c" and "/a/:x/d", the path "/a/b/d" enters the static "b", finds no "d"
  // below it, and comes back to match ":x" with the value "b".
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (const Node* r = match(it->second.get(), segs, i + 1, values)) return r;
  }
  // Static segments win; a parameter is tried only when the static branch
  // leads nowhere, and never takes an empty segment.
  if (n->param && !seg.empty()) {
    values.push_back(seg);
    if (const Node* r = match(n->param.get(), segs, i + 1, values)) return r;
    // Undoes the push of a failed branch, so that `values` holds exactly the parameters along the
    // path finally matched.
    values.pop_back();
  }
  return nullptr;
}

Response not_found(Request&) { return Response::empty(404); }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" and "%zz" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = core::hex_digit_value(text[i + 1]);
      const int lo = core::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct Compiled {
  Node root;
  Handler fallback;

  Response handle(Request& req) const {
    const std::string_view path = req.path;
    // split_path needs a leading '/', so a path such as the "*" of an OPTIONS request goes
    // straight to the fallback.
    if (path.empty() || path.front() != '/') return fallback(req);
    const std::vector<std::string_view> segs = split_path(path);
    std::vector<std::string_view> values;
    if (const Node* n = match(&root, segs, 0, values)) {
      if (const Endpoint* ep = n->select(req.method)) {
        req.params.clear();
        for (std::size_t i = 0; i < values.size() && i < ep->names.size(); ++i) {
          // Decoding comes after the split, so an escaped slash stays within its value: the
          // segment "a%2Fb" arrives as "a/b".
          req.params.insert_or_assign(ep->names[i], percent_decode(values[i]));
        }
        return ep->handler(req);
      }
      return n->not_allowed(req);
    }
    // No route: the deepest mount along the static segments takes it.
    const Node* cur = &root;
    const Node* best = nullptr;
    std::size_t best_depth = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      auto it = cur->statics.find(segs[i]);
      if (it == cur->statics.end()) break;
      cur = it->second.get();
      if (cur->mount) {
        // Overwritten by deeper mounts, so with "/a" and "/a/b" mounted the path "/a/b/c" goes to
        // "/a/b".
        best = cur;
        best_depth = i + 1;
      }
    }
    if (best == nullptr) return fallback(req);
    if (best->mount_strips) {
      // Below a mount at "/files", "/files/a/b" becomes "/a/b"; "/files" and "/files/" both become
      // "/". The text is built in full before req.path changes, because `segs` holds views into
      // req.path.
      std::string rest(1, '/');
      for (std::size_t i = best_depth; i < segs.size(); ++i) {
        if (i > best_depth) rest += '/';
        rest += segs[i];
      }
      // Has to copy the path before it is replaced below.
      req.set_extension(OriginalPath{req.path});
      req.target = rest;
      if (!req.query.empty()) {
        req.target += '?';
        req.target += req.query;
      }
      req.path = std::move(rest);
    }
    return best->mount(req);
  }
};

struct Router::Impl {
  std::vector<RouteDef> routes;
  std::vector<std::pair<std::string, std::string>> listed;  // (method, path), kept after freeze
  std::set<std::pair<std::string, std::string>> seen;  // (method, shape)
  // Layers that apply to a path's 405 answer, keyed by shape.
  std::map<std::string, std::vector<Layer>> path_layers;
  std::vector<MountDef> mounts;
  Handler fallback;  // set only when the owner chose one
  std::vector<Layer> default_fallback_layers;
  // Null while the router is open; once set, it also serves as the frozen flag that check_open
  // tests.
  std::shared_ptr<const Compiled> compiled;

  void check_open() const {
    if (compiled) route_error("router already frozen", "no routes can be added");
  }

  void add(std::string method, std::string path, Handler h) {
    check_open();
    check_path(path);
    if (!h) route_error("empty handler", path);
    std::string shape = shape_of(path);
    const std::string label = (method.empty() ? std::string("ANY") : method) + " " + path;
    // The method is part of the key, so an any-method route may share a path with a GET route, but
    // "/x/:a" and "/x/:b" under one method collide.
    if (!seen.emplace(method, shape).second) route_error("duplicate route", label);
    // Gives a new path an empty layer list and leaves an existing one alone, which lets nest and
    // merge put their layers in beforehand.
    path_layers.try_emplace(std::move(shape));
    listed.emplace_back(method, path);
    routes.push_back(RouteDef{std::move(method), std::move(path), std::move(h)});
  }

  void add_mount(MountDef m) {
    check_open();
    for (const MountDef& other : mounts) {
      // A nested router's fallback is stored as a mount too, so it collides with a service at the
      // same prefix.
      if (other.prefix == m.prefix) route_error("two services or fallbacks at", m.prefix);
    }
    mounts.push_back(std::move(m));
  }

  // Moves the handlers out of the lists and clears them, so it can run only once; freeze sees to
  // that.
  std::shared_ptr<const Compiled> compile() {
    auto c = std::make_shared<Compiled>();
    for (RouteDef& r : routes) {
      std::vector<std::string> names;
      Node* n = descend(&c->root, r.path, &names);
      auto ep = std::make_unique<Endpoint>(Endpoint{std::move(r.handler), std::move(names)});
      if (r.method.empty()) {
        n->any = std::move(ep);
      } else if (const int i = method_index(r.method); i >= 0) {
        n->methods[static_cast<std::size_t>(i)] = std::move(ep);
      } else {
        n->custom.emplace(r.method, std::move(*ep));
      }
    }
    // Runs after all routes are placed, because allow_header reads the node's finished set of
    // methods.
    for (auto& [shape, layers] : path_layers) {
      Node* n = descend(&c->root, shape, nullptr);
      Handler base = [allow = n->allow_header()](Request&) {
        Response resp = Response::empty(405);
        resp.headers.set("allow", allow);
        return resp;
      };
      n->not_allowed = wrap_all(std::move(base), layers);
    }
    for (MountDef& m : mounts) {
      Node* n = &c->root;
      for (std::string_view seg : split_path(m.prefix)) n = descend_static(n, seg);
      n->mount = std::move(m.handler);
      n->mount_strips = m.strip;
    }
    // Without a chosen fallback, the plain 404 gets the layers that were added to this router.
    c->fallback = fallback ? std::move(fallback) : wrap_all(not_found, default_fallback_layers);
    routes.clear();
    path_layers.clear();
    mounts.clear();
    return c;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view path, Handler h) {
  if (method.empty()) route_error("empty method", path);
  impl_->add(std::string(method), std::string(path), std::move(h));
  return *this;
}

std::vector<std::pair<std::string, std::string>> Router::route_list() const {
  return impl_->listed;
}

Router& Router::any(std::string_view path, Handler h) {
  impl_->add(std::string(), std::string(path), std::move(h));
  return *this;
}

Router& Router::nest(std::string_view prefix, Router&& inner) {
  check_prefix(prefix);
  impl_->check_open();
  Impl& in = *inner.impl_;
  in.check_open();
  // Layers first: a path this router already serves keeps its own 405 layers.
  for (auto& [shape, layers] : in.path_layers) {
    impl_->path_layers.try_emplace(shape_of(join_prefix(prefix, shape)), std::move(layers));
  }
  for (RouteDef& r : in.routes) {
    // Going through add repeats the path and duplicate checks on the joined path and records it in
    // `listed`.
    impl_->add(std::move(r.method), join_prefix(prefix, r.path), std::move(r.handler));
  }
  for (MountDef& m : in.mounts) {
    impl_->add_mount(MountDef{join_prefix(prefix, m.prefix), std::move(m.handler), m.strip});
  }
  // Not stripped: the inner fallback sees the full path, unlike a service given to nest_service.
  if (in.fallback) impl_->add_mount(MountDef{std::string(prefix), std::move(in.fallback), false});
  // Leaves the caller's object an empty, open router. It destroys what `in` refers to, so it must
  // come last.
  inner = Router();
  return *this;
}

Router& Router::nest_service(std::string_view prefix, Handler service) {
  check_prefix(prefix);
  if (!service) route_error("empty service", prefix);
  impl_->add_mount(MountDef{std::string(prefix), std::move(service), true});
  return *this;
}

Router& Router::merge(Router&& other) {
  impl_->check_open();
  Impl& in = *other.impl_;
  in.check_open();
  // Layers first: a path both routers serve keeps the 405 layers of this one.
  for (auto& [shape, layers] : in.path_layers)
    impl_->path_layers.try_emplace(shape, std::move(layers));
  for (RouteDef& r : in.routes) {
    impl_->add(std::move(r.method), std::move(r.path), std::move(r.handler));
  }
  for (MountDef& m : in.mounts) impl_->add_mount(std::move(m));
  if (in.fallback) {
    // Unlike a repeated call to fallback(), which replaces the earlier one, a merge refuses to
    // choose between two.
    if (impl_->fallback) route_error("both merged routers have a fallback", "merge");
    impl_->fallback = std::move(in.fallback);
    impl_->default_fallback_layers.clear();
  }
  other = Router();
  return *this;
}

Router& Router::fallback(Handler h) {
  impl_->check_open();
  if (!h) route_error("empty fallback", "fallback");
  impl_->fallback = std::move(h);
  // The gathered layers were meant for the default 404; a fallback set now is wrapped only by
  // layers added after it.
  impl_->default_fallback_layers.clear();
  return *this;
}

Router& Router::layer(Layer l) {
  impl_->check_open();
  if (!l) route_error("empty layer", "layer");
  // Wraps what is registered at this moment, so a route added after this call runs without the
  // layer.
  for (RouteDef& r : impl_->routes) r.handler = wrap(l, std::move(r.handler));
  for (auto& [shape, layers] : impl_->path_layers) layers.push_back(l);
  for (MountDef& m : impl_->mounts) m.handler = wrap(l, std::move(m.handler));
  if (impl_->fallback) {
    impl_->fallback = wrap(l, std::move(impl_->fallback));
  } else {
    // The default 404 handler does not exist until compile, so its layers wait here in order.
    impl_->default_fallback_layers.push_back(l);
  }
  return *this;
}

Router& Router::freeze() {
  // A second call does nothing; compiling again would build an empty trie from the cleared lists.
  if (!impl_->compiled) impl_->compiled = impl_->compile();
  return *this;
}

Response Router::handle(Request& req) const {
  if (!impl_->compiled) route_error("handle() before freeze()", req.path);
  return impl_->compiled->handle(req);
}

Handler Router::into_handler() && {
  freeze();
  // The closure shares ownership of the compiled trie, so it keeps working after this router is
  // destroyed.
  return [c = impl_->compiled](Request& req) { return c->handle(req); };
}

}  // namespace tallvane::http
