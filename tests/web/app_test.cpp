/*
 * Checks how the web application finds its folders and how it joins the API router with the file
 * service. The folder tests work on a temporary tree and a table of environment variables. The
 * other tests send requests straight into the composed handler, without a socket, and tell by the
 * response headers which side answered. A request that matches no API path falls through to the
 * file service, so its status and headers come from there.
 */
#include "web/app.hpp"

#include <gtest/gtest.h>

#include "api/layers/security_headers.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AppFolders, Resolution) {
  TempDir dir;
  const fs::path exe = dir.mkdir("bin");
  // A plain file named static is enough, because the lookup asks only whether the entry exists.
  dir.write("bin/static", "a file counts as well as a folder");
  dir.mkdir("bin/docs");
  const fs::path empty_exe = dir.mkdir("empty-bin");

  struct Case {
    std::optional<std::string> variable;
    std::optional<fs::path> exe_dir;
    std::string_view entry;
    fs::path expected;
  };
  // The variable wins over an existing entry next to the executable and is taken literally, with
  // its spaces and without a check that the folder exists. After it comes the entry beside the
  // executable, then the fallback, which is also used when the executable's folder is unknown.
  const Case cases[] = {
      {"/nowhere/front-end", exe, "static", "/nowhere/front-end"},
      {" spaced ", exe, "static", " spaced "},
      {std::nullopt, exe, "static", exe / "static"},
      {std::nullopt, exe, "docs", exe / "docs"},
      {std::nullopt, empty_exe, "static", kStaticDevPath},
      {std::nullopt, std::nullopt, "docs", "docs"},
  };
  for (const Case& c : cases) {
    const fs::path fallback = c.entry == "static" ? fs::path(kStaticDevPath) : fs::path("docs");
    EXPECT_EQ(resolve_folder(c.variable, c.exe_dir, c.entry, fallback), c.expected)
        << c.variable.value_or("<unset>") << " " << c.entry;
  }

  // Each folder is resolved on its own: DOCS_DIR settles the docs, while static has neither a
  // variable nor an entry in empty_exe and takes the development path.
  const auto folders = resolve_app_folders(
      platform::table_environment({{"DOCS_DIR", "/srv/docs"}}), empty_exe);
  EXPECT_EQ(folders.static_dir, fs::path(kStaticDevPath));
  EXPECT_EQ(folders.docs_dir, fs::path("/srv/docs"));
}

TEST(AppHeaders, ContentSecurityPolicyText) {
  // The header tests compare against the constant itself and would follow a change to it. The
  // fixed length makes an edit of the policy show up here.
  EXPECT_EQ(kContentSecurityPolicy.size(), 237u);
}

class ComposedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("static/index.html", "<!doctype html><title>Tallvane</title>");
    dir_.write("docs/guide.md", "# Guide\n");
    http::Router api;
    api.get("/api/v1/own", [](http::Request&) {
      http::Response r = http::Response::json_text(200, "{}");
      // This route sets its own cache and content security headers, to show that neither the API
      // layer nor the application replaces what a handler has chosen.
      r.headers.set("cache-control", "private, max-age=5");
      r.headers.set("content-security-policy", "default-src 'none'");
      return r;
    });
    api.get("/api/v1/plain", [](http::Request&) { return http::Response::json_text(200, "{}"); });
    // The layer goes on the API router before it is composed, so its headers mark the answers that
    // came from the API.
    api.layer(api::security_headers_layer());
    app_ = compose_application(std::move(api), AppFolders{dir_ / "static", dir_ / "docs"});
  }

  http::Response get(std::string path, std::string method = "GET") {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    // The path is copied into req.path first and moved only here; the other way round, req.path
    // would get a moved-from string.
    req.target = std::move(path);
    return app_(req);
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it, since the handler is built on paths inside
  // that folder.
  http::Handler app_;
};

std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

TEST_F(ComposedApp, HeaderTable) {
  struct Case {
    std::string path;
    int status;
    std::string cache_control;
    std::string csp;
    std::string permissions_policy;
    std::string xss;
  };
  const std::string csp(kContentSecurityPolicy);
  const std::string shell_pp = "camera=(self), microphone=(), geolocation=(), payment=()";
  const std::string api_pp = "camera=(), microphone=(), geolocation=()";
  const Case cases[] = {
      {"/", 200, "public, max-age=300, must-revalidate", csp, shell_pp, "<none>"},
      {"/missing.js", 404, "public, max-age=300, must-revalidate", csp, shell_pp, "<none>"},
      {"/api/v1/no-such-route", 404, "public, max-age=300, must-revalidate", csp, shell_pp,
       "<none>"},
      {"/docs-raw/guide.md", 200, "no-cache, no-store, must-revalidate", csp, shell_pp, "<none>"},
      {"/docs-raw", 404, "no-cache, no-store, must-revalidate", csp, shell_pp, "<none>"},
      {"/api/v1/plain", 200, "no-cache, no-store, must-revalidate", csp, api_pp, "1; mode=block"},
      {"/api/v1/own", 200, "private, max-age=5", "default-src 'none'", api_pp, "1; mode=block"},
  };
  // The x-xss-protection header appears only on API answers, and the API's permissions policy
  // lacks the camera=(self) of the page shell. That is how /api/v1/no-such-route is seen to be a
  // 404 of the file service.
  for (const Case& c : cases) {
    const http::Response r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(header(r, "cache-control"), c.cache_control) << c.path;
    EXPECT_EQ(header(r, "content-security-policy"), c.csp) << c.path;
    EXPECT_EQ(header(r, "permissions-policy"), c.permissions_policy) << c.path;
    EXPECT_EQ(header(r, "x-xss-protection"), c.xss) << c.path;
    EXPECT_EQ(header(r, "x-frame-options"), "DENY") << c.path;
    EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << c.path;
    EXPECT_EQ(header(r, "referrer-policy"), "strict-origin-when-cross-origin") << c.path;
  }
}

TEST_F(ComposedApp, UnknownApiPathsReachTheFileService) {
  // The file service refuses these methods with 405 before it matters whether the file exists; a
  // GET of the same path gives 404.
  EXPECT_EQ(get("/api/v1/no-such-route", "POST").status, 405);
  EXPECT_EQ(get("/api/v1/no-such-route", "DELETE").status, 405);
  // A known API path with another method stays with the API.
  EXPECT_EQ(get("/api/v1/plain", "POST").status, 405);
  EXPECT_EQ(header(get("/api/v1/plain", "POST"), "x-xss-protection"), "1; mode=block");
}

TEST_F(ComposedApp, PathsOutsideTheFoldersAreNotServed) {
  // The file lies directly above both served folders, so a path that climbed out would find it and
  // answer 200. The cases cover plain dots, encoded dots and encoded slashes.
  dir_.write("secret.txt", "outside");
  for (const char* path : {"/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt",
                           "/docs-raw/../secret.txt", "/docs-raw/..%2f..%2fsecret.txt"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace tallvane::web
