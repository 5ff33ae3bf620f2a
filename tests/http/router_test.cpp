/*
 * Builds route tables in memory, turns them into handlers and calls those with hand-made requests,
 * so no socket is involved. Stub handlers answer with their own name and the parameters they
 * received, and tag layers write to x-trace as the response comes back. The body therefore tells
 * which route ran, and the header which layers it passed, innermost first. Sub-routers are filled
 * first and then moved into their parent, and requests are made only once the table is frozen or
 * turned into a handler. The last test expects mistakes in building a table to end the process.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallvane::http {
namespace {

Request make_request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  // Copied rather than moved, because target is still searched and cut below.
  r.target = target;
  const std::size_t q = target.find('?');
  // Without a '?' the position is npos and substr takes the whole target. "/a?x=1" gives path "/a"
  // and query "x=1", while target keeps both parts.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  return r;
}

// A handler that answers its name followed by the path parameters it got.
Handler named(std::string name) {
  // The name is captured by value, since the handler is called long after this function has
  // returned.
  return [name](Request& req) {
    std::string body = name;
    // Parameters are written in the order of the container, not of the route:
    // "/:year/checklist/:step_key" yields "step_key=bank_done year=2024". Expected bodies must
    // follow that order.
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    return Response::text(200, body);
  };
}

// Calls next first and appends its tag afterwards, so the innermost layer writes first: "bank",
// then "bank,api", then "bank,api,outer".
Layer tag_layer(std::string tag) {
  return [tag](Request& req, const Next& next) {
    Response r = next(req);
    // An owned copy, taken before set replaces the header it was read from.
    const std::string before(r.headers.get("x-trace").value_or(""));
    r.headers.set("x-trace", before.empty() ? tag : before + "," + tag);
    return r;
  };
}

// Shaped like the real API: overlapping prefixes, a router nested at the
// version root, parameters beside static segments, and a static fallback.
Handler build_api() {
  Router bank;
  bank.post("/parse", named("bank.parse"))
      .get("/profiles", named("bank.profiles"))
      .post("/profiles", named("bank.profiles.create"))
      .get("/open-items", named("bank.open_items"))
      .layer(tag_layer("bank"));

  // The "/" route of a nested router answers at the bare prefix, without a trailing slash. "/:id"
  // has no GET, which is what makes GET on a single rule a 405 in the table below.
  Router rules;
  rules.get("/", named("rules.list"))
      .post("/", named("rules.create"))
      .put("/:id", named("rules.update"))
      .del("/:id", named("rules.delete"))
      .post("/:id/toggle", named("rules.toggle"));

  Router transactions;
  transactions.get("/", named("tx.list"))
      .get("/get", named("tx.get"))
      .put("/update", named("tx.update"));

  // Nested at the version root, these paths run through the same "/transactions" segment as the
  // router above, so "/:id" ends up beside the static "get" and "update".
  Router questions;
  questions.get("/transactions/:id/questions", named("q.list"))
      .post("/transactions/:id/questions", named("q.ask"))
      .post("/transactions/:id/questions/resolve", named("q.resolve"))
      .get("/questions/threads", named("q.threads"));

  // This router and drafts each have a fallback, and the prefix of drafts lies below this one. An
  // unmatched path under both must go to the deeper fallback.
  Router integrations;
  integrations.get("/", named("int.list"))
      .get("/get", named("int.get"))
      .fallback(named("int.fallback"));
  Router drafts;
  drafts.get("/", named("drafts.list"))
      .get("/count", named("drafts.count"))
      .fallback(named("drafts.fallback"));

  // "/:id" takes GET only and "/apply" POST only, so GET on "/apply" shows whether the router goes
  // back to the parameter when the static segment lacks the method.
  Router coa;
  coa.get("/", named("coa.list")).get("/:id", named("coa.get")).post("/apply", named("coa.apply"));

  Router yearend;
  yearend.post("/:year/close", named("ye.close"))
      .get("/status", named("ye.status"))
      .get("/:year/checklist", named("ye.checklist"))
      .put("/:year/checklist/:step_key", named("ye.step"));

  // The layer comes after all the nests and so wraps every one of them. No fallback is set here,
  // which leaves unmatched paths outside integrations to the router this one is merged into.
  Router api;
  api.nest("/api/v1/transactions", std::move(transactions))
      .nest("/api/v1/bank", std::move(bank))
      .nest("/api/v1/coa-templates", std::move(coa))
      .nest("/api/v1/yearend", std::move(yearend))
      .nest("/api/v1/integrations", std::move(integrations))
      .nest("/api/v1/integrations/drafts", std::move(drafts))
      .nest("/api/v1", std::move(questions))
      .nest("/api/v1/bank/match-rules", std::move(rules))
      .layer(tag_layer("api"));

  Router app;
  app.merge(std::move(api)).fallback(named("static")).layer(tag_layer("outer"));
  // app is a local that ends with this function, so the returned handler has to carry the whole
  // table itself.
  return std::move(app).into_handler();
}

// One request and its expected answer. A row sets either body or allow, and nullptr skips that
// check.
struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;   // expected body (200) or nullptr
  const char* allow;  // expected allow header (405) or nullptr
};

TEST(Router, ResolvesTheApiTable) {
  const Handler app = build_api();
  // Several rules show only in the rows. HEAD is answered by the GET route, so a 405 lists both.
  // Parameters are percent-decoded, "a%20b" to "a b", but an invalid escape such as "%zz" stays as
  // it came. A parameter doesn't match an empty segment, so "match-rules//toggle" finds no route.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/bank/profiles", 200, "bank.profiles", nullptr},
      {"POST", "/api/v1/bank/profiles", 200, "bank.profiles.create", nullptr},
      {"GET", "/api/v1/bank/match-rules", 200, "rules.list", nullptr},
      {"POST", "/api/v1/bank/match-rules", 200, "rules.create", nullptr},
      {"PUT", "/api/v1/bank/match-rules/r1", 200, "rules.update id=r1", nullptr},
      {"POST", "/api/v1/bank/match-rules/a%20b/toggle", 200, "rules.toggle id=a b", nullptr},
      {"GET", "/api/v1/bank/match-rules/r1", 405, nullptr, "PUT,DELETE"},
      {"GET", "/api/v1/transactions", 200, "tx.list", nullptr},
      {"HEAD", "/api/v1/transactions", 200, "tx.list", nullptr},
      {"GET", "/api/v1/transactions?company_id=x", 200, "tx.list", nullptr},
      {"DELETE", "/api/v1/transactions", 405, nullptr, "GET,HEAD"},
      {"GET", "/api/v1/transactions/get", 200, "tx.get", nullptr},
      {"POST", "/api/v1/transactions/update", 405, nullptr, "PUT"},
      {"GET", "/api/v1/transactions/42/questions", 200, "q.list id=42", nullptr},
      {"POST", "/api/v1/transactions/42/questions", 200, "q.ask id=42", nullptr},
      {"POST", "/api/v1/transactions/42/questions/resolve", 200, "q.resolve id=42", nullptr},
      // The static "get" leads nowhere below, so the parameter takes it.
      {"GET", "/api/v1/transactions/get/questions", 200, "q.list id=get", nullptr},
      {"GET", "/api/v1/questions/threads", 200, "q.threads", nullptr},
      {"GET", "/api/v1/integrations", 200, "int.list", nullptr},
      {"GET", "/api/v1/integrations/get", 200, "int.get", nullptr},
      {"GET", "/api/v1/integrations/drafts", 200, "drafts.list", nullptr},
      {"GET", "/api/v1/integrations/drafts/count", 200, "drafts.count", nullptr},
      {"GET", "/api/v1/coa-templates/retail", 200, "coa.get id=retail", nullptr},
      {"GET", "/api/v1/coa-templates/caf%C3%A9", 200, "coa.get id=caf\xC3\xA9", nullptr},
      {"GET", "/api/v1/coa-templates/100%zz", 200, "coa.get id=100%zz", nullptr},
      {"POST", "/api/v1/coa-templates/apply", 200, "coa.apply", nullptr},
      // A static segment wins over a parameter even when its method differs.
      {"GET", "/api/v1/coa-templates/apply", 405, nullptr, "POST"},
      {"POST", "/api/v1/yearend/2024/close", 200, "ye.close year=2024", nullptr},
      {"GET", "/api/v1/yearend/status", 200, "ye.status", nullptr},
      {"PUT", "/api/v1/yearend/2024/checklist/bank_done", 200,
       "ye.step step_key=bank_done year=2024", nullptr},
      // Unmatched paths: the nearest nest fallback, else the outer one.
      {"GET", "/api/v1/integrations/zzz", 200, "int.fallback", nullptr},
      {"GET", "/api/v1/integrations/drafts/zzz/1", 200, "drafts.fallback", nullptr},
      {"POST", "/api/v1/integrations/drafts/", 200, "drafts.fallback", nullptr},
      {"GET", "/api/v1/no-such-route", 200, "static", nullptr},
      {"GET", "/api/v1/transactions/", 200, "static", nullptr},
      {"GET", "/api/v1/bank/match-rules//toggle", 200, "static", nullptr},
      {"GET", "/", 200, "static", nullptr},
      {"GET", "/app.js", 200, "static", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req = make_request(c.method, c.target);
    const Response r = app(req);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.allow != nullptr) {
      EXPECT_EQ(r.headers.get("allow").value_or("<none>"), c.allow);
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(Router, ListsItsRoutesWithTheirPrefixesAfterFreezing) {
  Router inner;
  inner.get("/list", named("list")).post("/items/:id", named("item"));
  Router outer;
  outer.any("/ping", named("ping"));
  outer.nest("/api/v1/groups", std::move(inner));
  Router merged;
  merged.del("/gone", named("gone"));
  outer.merge(std::move(merged));
  outer.freeze();
  // Rows come in the order they were added to outer, with nested paths joined to their prefix and
  // merged ones at the point of the merge. An empty method stands for a route that takes any.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", "/ping"},
      {"GET", "/api/v1/groups/list"},
      {"POST", "/api/v1/groups/items/:id"},
      {"DELETE", "/gone"}};
  EXPECT_EQ(outer.route_list(), expected);
}

TEST(Router, LayersWrapOnlyWhatWasAddedBefore) {
  const Handler app = build_api();
  // match-rules lies under the bank prefix in the URL but was nested into the API as a router of
  // its own, so it doesn't carry the bank tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Nested layers stay on their own routes; last added runs outermost.
      {"/api/v1/bank/profiles", "bank,api,outer"},
      {"/api/v1/bank/match-rules", "api,outer"},
      // The 405 answer passes the layers of its path.
      {"/api/v1/bank/parse", "bank,api,outer"},
      // The outer fallback was set before the outer layer, not inside the API.
      {"/api/v1/no-such-route", "outer"},
      {"/api/v1/integrations/zzz", "api,outer"},
  };
  for (const auto& [path, trace] : cases) {
    SCOPED_TRACE(path);
    // GET throughout: "/bank/parse" has only a POST route, and that is how its row gets the 405
    // answer.
    Request req = make_request("GET", path);
    const Response r = app(req);
    EXPECT_EQ(r.headers.get("x-trace").value_or(""), trace);
  }
}

TEST(Router, LayerCanAnswerWithoutCallingNext) {
  Router r;
  r.get("/private", named("secret")).layer([](Request& req, const Next& next) {
    // Returning without calling next keeps the route's handler from running. Only the presence of
    // the header counts here, not its value.
    if (!req.header("x-session-id")) return Response::empty(401);
    return next(req);
  });
  // Added after the layer and so outside it: the request below gets through without a session
  // header.
  r.get("/public", named("open"));
  const Handler h = std::move(r).into_handler();

  Request anonymous = make_request("GET", "/private");
  EXPECT_EQ(h(anonymous).status, 401);
  Request signed_in = make_request("GET", "/private");
  signed_in.headers.add("x-session-id", "s1");
  EXPECT_EQ(h(signed_in).body, "secret");
  Request open = make_request("GET", "/public");
  EXPECT_EQ(h(open).body, "open");
}

TEST(Router, DefaultFallbackIsAnEmpty404InsideTheLayers) {
  Router r;
  // No fallback is set, yet the layer still has to wrap the built-in 404, as the "l" in x-trace
  // shows.
  r.get("/x", named("x")).layer(tag_layer("l"));
  const Handler h = std::move(r).into_handler();
  Request req = make_request("GET", "/y");
  const Response resp = h(req);
  EXPECT_EQ(resp.status, 404);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.headers.get("x-trace").value_or(""), "l");
  // A trailing slash makes another path: "/x/" doesn't reach the route "/x".
  Request slash = make_request("GET", "/x/");
  EXPECT_EQ(h(slash).status, 404);
}

TEST(Router, MountedServiceSeesThePathBelowItsPrefix) {
  Router r;
  r.get("/docs-raw/special", named("route"));
  // The service sees target and path with the prefix cut off, or "/" when nothing is left, and
  // finds the full path in the OriginalPath extension. "/docs-raw/guide.md?x=1" arrives as target
  // "/guide.md?x=1" and path "/guide.md", with "/docs-raw/guide.md" as the original, without its
  // query. A "-" in the body would mean the extension was not attached.
  r.nest_service("/docs-raw", [](Request& req) {
    const OriginalPath* original = req.extension<OriginalPath>();
    return Response::text(200, req.method + " " + req.target + " " + req.path + " " +
                                   (original ? original->path : "-"));
  });
  r.fallback(named("static"));
  const Handler h = std::move(r).into_handler();
  // A route registered below the prefix wins over the mounted service. The prefix matches whole
  // segments only, so "/docs-rawx" goes to the fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs-raw", "GET / / /docs-raw"},
      {"/docs-raw/", "GET / / /docs-raw/"},
      {"/docs-raw/guide.md?x=1", "GET /guide.md?x=1 /guide.md /docs-raw/guide.md"},
      {"/docs-raw/a/b/", "GET /a/b/ /a/b/ /docs-raw/a/b/"},
      {"/docs-raw/special", "route"},
      {"/docs-rawx", "static"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    Request req = make_request("GET", target);
    EXPECT_EQ(h(req).body, body);
  }
  // A mount is not bound to one method, so POST reaches the same service.
  Request post = make_request("POST", "/docs-raw/x");
  EXPECT_EQ(h(post).body, "POST /x /x /docs-raw/x");
}

TEST(Router, MergeJoinsMethodsOfOnePath) {
  Router a;
  a.get("/items", named("list"));
  Router b;
  b.post("/items", named("create")).route("PROPFIND", "/items", named("dav"));
  Router app;
  // Both routers have "/items", which is allowed because their methods differ; the same method
  // twice would be a duplicate route.
  app.merge(std::move(a)).merge(std::move(b)).any("/ping", named("ping"));
  const Handler h = std::move(app).into_handler();

  Request get = make_request("GET", "/items");
  EXPECT_EQ(h(get).body, "list");
  Request post = make_request("POST", "/items");
  EXPECT_EQ(h(post).body, "create");
  Request dav = make_request("PROPFIND", "/items");
  EXPECT_EQ(h(dav).body, "dav");
  Request del = make_request("DELETE", "/items");
  const Response r = h(del);
  EXPECT_EQ(r.status, 405);
  // One list gathered from both merged routers, with HEAD added because GET is there.
  EXPECT_EQ(r.headers.get("allow").value_or(""), "GET,HEAD,POST,PROPFIND");
  // "BREW" is no standard method: a route added with any takes whatever method text arrives.
  for (const char* m : {"GET", "PATCH", "OPTIONS", "BREW"}) {
    Request any = make_request(m, "/ping");
    EXPECT_EQ(h(any).body, "ping") << m;
  }
}

TEST(Router, FrozenRouterHandlesDirectly) {
  Router r;
  r.get("/:a/:b", named("pair"));
  r.freeze();
  Request req = make_request("GET", "/x/y");
  // Left over from before routing. The stub prints every parameter it finds, so the body would
  // also hold "stale=old" if handle didn't clear the map first.
  req.params["stale"] = "old";
  EXPECT_EQ(r.handle(req).body, "pair a=x b=y");
}

using RouterDeathTest = ::testing::Test;

TEST(RouterDeathTest, ProgrammingErrorsStopAtStartUp) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of going on from a bare fork that may have other threads' state in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router r;
        r.get("/x", named("a")).get("/x", named("b"));
      },
      "duplicate route: GET /x");
  // Parameter names don't tell routes apart: "/x/:id" and "/x/:other" match the same paths. The
  // message names the one added second.
  EXPECT_DEATH(
      {
        Router r;
        r.get("/x/:id", named("a")).get("/x/:other", named("b"));
      },
      "duplicate route: GET /x/:other");
  // The nested "/" becomes "/api/x" itself and so collides with the route added directly.
  EXPECT_DEATH(
      {
        Router inner;
        inner.get("/", named("a"));
        Router r;
        r.get("/api/x", named("b")).nest("/api/x", std::move(inner));
      },
      "duplicate route: GET /api/x");
  // Merging checks for duplicates as well. The message says ANY for a route whose method
  // route_list gives as empty.
  EXPECT_DEATH(
      {
        Router a;
        a.any("/p", named("a"));
        Router b;
        b.any("/p", named("b"));
        a.merge(std::move(b));
      },
      "duplicate route: ANY /p");
  EXPECT_DEATH(
      {
        Router r;
        r.get("x", named("a"));
      },
      "must start with '/'");
  // A nest prefix may not end in a slash, even when the nested router has no routes.
  EXPECT_DEATH(
      {
        Router r;
        r.nest("/api/", Router());
      },
      "nest prefix");
  EXPECT_DEATH(
      {
        Router r;
        r.get("/a/:", named("a"));
      },
      "parameter without a name");
}

}  // namespace
}  // namespace tallvane::http
