// The pieces together behind the real server, as start-up composes them: module
// routers nested under prefixes with their layers, a documentation folder
// mounted under a prefix, the front-end folder as fallback, compression on the
// file services, and an upload handler reading multipart bodies. Driven by real
// clients (libcurl, the curl program, raw sockets) over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "http/compression.hpp"
#include "http/file_service.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "test_clients.hpp"
#include "test_server.hpp"

namespace tallvane::http {
namespace {

namespace fs = std::filesystem;
using testing::RawClient;
using testing::run_command;
using testing::TestServer;

// Lies in base_, one level above both served folders, so a path that climbs out of either by a
// single step would reach a real file. A 404 for it then comes from the path being refused, not
// from the file being absent.
constexpr std::string_view kBesideSecret = "TOP SECRET: beside the served folders";

// Creates the missing parent folders first, because opening an ofstream does not. Binary mode
// keeps the bytes as given, and the stream closes on return, so the content is on disk before a
// request can ask for it.
void write_served_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Appends whole copies until the text is long enough, then cuts it to exactly `size` bytes, so the
// last copy may be partial. `text` must not be empty when `size` is above zero: the loop would
// never end.
std::string repeat(std::string_view text, std::size_t size) {
  std::string out;
  while (out.size() < size) out += text;
  out.resize(size);
  return out;
}

// Unpacks one gzip stream held in memory. Gives nullopt when the data is not gzip, is damaged, or
// stops before the gzip trailer, so a truncated body is not mistaken for a shorter file.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream s{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip wrapper only, so a body
  // labelled gzip but sent in zlib format fails here.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // inflate() answers Z_OK as long as it makes progress. Input that runs out early ends the loop
  // with Z_BUF_ERROR, a whole stream with Z_STREAM_END, and only the latter counts as success
  // below.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  // Comes before the result is judged, so that the failing path frees zlib's state too.
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The body names the route that matched and what its path captured: "/j-7" under the journals
// router gives "journals.get id=j-7". A request that lands on the wrong route therefore shows in
// the body even though its status is 200.
Handler named_handler(std::string name) {
  return [name](Request& req) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    return Response::text(200, body);
  };
}

// Tags the answer on its way out, after `next` has run. It uses add, not set, so nested layers
// each leave their own value, the inner one first: "journals" and then "api".
Layer tagging_layer(std::string tag) {
  return [tag](Request& req, const Next& next) {
    Response r = next(req);
    r.headers.add("x-layer", tag);
    return r;
  };
}

// Lists each part of a multipart upload: name, file name, type and bytes.
Response upload(Request& req) {
  // A body that cannot be read as multipart is answered with 400 and the parser's message.
  auto parts = read_multipart(req);
  if (!parts) return Response::text(400, std::string(parts.error().message()));
  std::string out;
  for (const MultipartPart& p : *parts) {
    // A missing file name or type is shown as "-", which keeps it apart from an empty one. Only
    // the first 12 data bytes are printed, next to the full size, so a large part can be checked
    // with a short line.
    out += p.name + "|" + p.file_name.value_or("-") + "|" + p.content_type.value_or("-") + "|" +
           std::to_string(p.data.size()) + "|" + p.data.substr(0, 12) + "\n";
  }
  return Response::text(200, out);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string; afterwards `templ`
    // holds the name of the folder it made.
    std::string templ = (fs::temp_directory_path() / "tallvane-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    write_served_file(base_ / "secret.txt", kBesideSecret);
    write_served_file(base_ / "static" / "index.html", "<html>" + repeat("front-end ", 200) + "</html>");
    write_served_file(base_ / "static" / "app.js", app_js_);
    write_served_file(base_ / "static" / "logo.png", repeat("\x89PNG not really an image ", 400));
    write_served_file(base_ / "static" / "icon.svg", "<svg>" + repeat("<path d='M0 0'/>", 100) + "</svg>");
    // 14 bytes, too short to be compressed; the other files here are well above 32 bytes, so their
    // size does not keep them from compression.
    write_served_file(base_ / "static" / "tiny.txt", "under 32 bytes");
    write_served_file(base_ / "docs" / "guide.md", "# Handleiding\n" + repeat("tekst ", 100));
    // A link inside the served folder whose target lies outside it: the request path looks
    // ordinary, and only resolving the link shows that it leaves.
    fs::create_symlink(base_ / "secret.txt", base_ / "static" / "link_out");

    Router journals;
    journals.get("/", named_handler("journals.list"))
        .post("/", named_handler("journals.create"))
        .get("/:id", named_handler("journals.get"))
        .put("/:id", named_handler("journals.update"))
        .layer(tagging_layer("journals"));
    Router documents;
    documents.post("/upload", upload).get("/:id/download", named_handler("documents.download"));
    // Nested under the shorter prefix "/api/v1" below, next to two routers with longer prefixes
    // that begin the same way. All three must stay reachable.
    Router questions;
    questions.get("/transactions/:id/questions", named_handler("questions.list"));
    Router api;
    api.nest("/api/v1/journals", std::move(journals))
        .nest("/api/v1/documents", std::move(documents))
        .nest("/api/v1", std::move(questions))
        .layer(tagging_layer("api"));

    const Layer compression = compression_layer();
    // The service object is a temporary that is gone after this statement, so the handler has to
    // carry what it needs by itself.
    const Handler docs = FileService(base_ / "docs").handler();
    const Handler front_end = FileService(base_ / "static").handler();
    Router app;
    // Three tiers: the API routes, the documentation folder with its prefix taken off
    // ("/docs-raw/guide.md" is docs/guide.md), and the front-end folder for what is left.
    // Compression wraps the two file services only, so the API answers pass without it.
    app.merge(std::move(api))
        .nest_service("/docs-raw",
                      [compression, docs](Request& req) { return compression(req, docs); })
        .fallback([compression, front_end](Request& req) { return compression(req, front_end); });

    ServerOptions options;
    // The limit is chosen from method and path: 8 MiB for the upload route, 64 KiB for the rest.
    // The upload test relies on its PDF lying between the two.
    options.body_limit = [](std::string_view method, std::string_view path) -> std::size_t {
      return method == "POST" && path == "/api/v1/documents/upload" ? 8 * 1024 * 1024 : 64 * 1024;
    };
    server_.emplace(std::move(app).into_handler(), options);
  }
  void TearDown() override {
    // The server goes before the folder, so that files are not removed while they are still being
    // served.
    server_.reset();
    fs::remove_all(base_);
  }

  std::string url(std::string_view path) const { return server_->url(path); }

  fs::path base_;
  const std::string app_js_ = repeat("console.log('tallvane');\n", 3000);
  // Optional because the server can only be built in SetUp, once the folders and the router exist.
  std::optional<TestServer> server_;
};

// Runs one table through the nested routers. A 405 produced by a router still passes its layers,
// and its allow header lists HEAD wherever GET is routed. Path parameters arrive decoded: "j%207"
// is captured as "j 7".
TEST_F(EndToEnd, NestedRoutersAnswerWithTheirLayersAnd405s) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;    // expected body, or nullptr
    const char* allow;   // expected allow header, or nullptr
    const char* layers;  // x-layer values in order, joined by ","
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/journals", 200, "journals.list", nullptr, "journals,api"},
      {"POST", "/api/v1/journals", 200, "journals.create", nullptr, "journals,api"},
      {"GET", "/api/v1/journals/j-7", 200, "journals.get id=j-7", nullptr, "journals,api"},
      {"PUT", "/api/v1/journals/j%207", 200, "journals.update id=j 7", nullptr, "journals,api"},
      {"DELETE", "/api/v1/journals/j-7", 405, "", "GET,HEAD,PUT", "journals,api"},
      {"DELETE", "/api/v1/journals", 405, "", "GET,HEAD,POST", "journals,api"},
      {"GET", "/api/v1/documents/upload", 405, "", "POST", "api"},
      {"GET", "/api/v1/documents/d1/download", 200, "documents.download id=d1", nullptr, "api"},
      {"GET", "/api/v1/transactions/42/questions", 200, "questions.list id=42", nullptr, "api"},
      // Unmatched API paths fall to the front-end files, outside the API layers.
      {"GET", "/api/v1/no-such-route", 404, "", nullptr, ""},
      {"POST", "/api/v1/no-such-route", 405, "", "GET,HEAD", ""},
  };
  const Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ClientRequest req;
    req.method = c.method;
    req.url = url(c.path);
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.allow != nullptr) {
      EXPECT_EQ(r->headers.get("allow").value_or("<none>"), c.allow);
    }
    // Joined in the order received, so the comparison also fails when the layers ran in the wrong
    // order. No such header at all gives "".
    std::string layers;
    for (std::string_view v : r->headers.get_all("x-layer")) {
      if (!layers.empty()) layers += ",";
      layers += v;
    }
    EXPECT_EQ(layers, c.layers);
  }
}

// One curl process fetches an API route, a front-end file and a documentation file, so the
// connection has to survive the end of each kind of answer.
TEST_F(EndToEnd, CurlKeepsOneConnectionForSeveralRequests) {
  // num_connects: 1 for the request that opened the connection, 0 for those
  // that reused it. (HTTP/2 reuse is shown with nghttp2's client in the
  // HTTP/2 tests: this curl cannot reuse a prior-knowledge connection with
  // any server.)
  const std::string out = run_command(
      "curl -sS --http1.1 -o /dev/null -o /dev/null -o /dev/null"
      " -w '%{http_code} %{num_connects} %{http_version}\\n' '" +
      url("/api/v1/journals") + "' '" + url("/app.js") + "' '" + url("/docs-raw/guide.md") +
      "' 2>&1");
  EXPECT_EQ(out, "200 1 1.1\n200 0 1.1\n200 0 1.1\n");
}

TEST_F(EndToEnd, PathsLeavingTheFoldersNeverLeakAFile) {
  // Mixes plain and encoded dots, slashes and backslashes, drive letters, a link, and absolute
  // paths. The one ending in static/app.js aims at a file that is served elsewhere: leaving the
  // documentation folder is refused even then.
  const std::vector<std::string> attempts = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/.%2e/secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/static/../../secret.txt",
      "/C:/secret.txt",
      "/c%3a%5csecret.txt",
      "/link_out",
      "/" + (base_ / "secret.txt").string(),
      "//" + (base_ / "secret.txt").string().substr(1),
      "/%2f" + (base_ / "secret.txt").string().substr(1),
      "/docs-raw/../secret.txt",
      "/docs-raw/..%2fsecret.txt",
      "/docs-raw/%2e%2e/secret.txt",
      "/docs-raw/..%5c..%5csecret.txt",
      "/docs-raw/%2e%2e/static/app.js",
      "/api/v1/../../secret.txt",
  };
  for (const std::string& path : attempts) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // A raw socket sends the path byte for byte, where an ordinary client may tidy up ".."
      // before sending. Each attempt has its own connection, so one cannot disturb the next.
      RawClient c(server_->port());
      ASSERT_TRUE(c.send(std::string(method) + " " + path + " HTTP/1.1\r\nhost: t\r\n\r\n"));
      auto r = c.read_response(std::string_view(method) == "HEAD");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 404);
      EXPECT_TRUE(r->body.empty());
    }
  }
  // The same attempts with curl over HTTP/2, the path sent as written.
  for (const std::string& path : attempts) {
    if (path.find('\\') != std::string::npos) continue;  // not a valid :path for curl
    SCOPED_TRACE(path);
    // --path-as-is stops curl from resolving the dots itself. The status is written after the
    // body, so output of exactly "|404" also shows that the body was empty.
    const std::string out = run_command(
        "curl -s --path-as-is --http2-prior-knowledge -w '|%{http_code}' '" + url(path) + "'");
    EXPECT_EQ(out, "|404");
  }
}

TEST_F(EndToEnd, CompressionFollowsAcceptEncodingAndTheSkipRules) {
  struct Case {
    const char* path;
    const char* accept;    // nullptr: no accept-encoding header
    const char* encoding;  // expected content-encoding, "" for none
  };
  // With equal weights br wins; a lower q value hands the choice to gzip; "br;q=0, *" rules br out
  // and leaves zstd as the pick. The PNG stays as it is although it is large enough, while SVG,
  // being text, is compressed.
  const std::vector<Case> cases = {
      {"/app.js", "gzip", "gzip"},
      {"/app.js", "deflate", "deflate"},
      {"/app.js", "br", "br"},
      {"/app.js", "zstd", "zstd"},
      {"/app.js", "gzip, deflate, br, zstd", "br"},
      {"/app.js", "gzip;q=1.0, br;q=0.5", "gzip"},
      {"/app.js", "br;q=0, *", "zstd"},
      {"/app.js", "identity", ""},
      {"/app.js", nullptr, ""},
      {"/", "gzip", "gzip"},
      {"/logo.png", "gzip, br", ""},
      {"/icon.svg", "gzip", "gzip"},
      {"/tiny.txt", "gzip", ""},
      {"/docs-raw/guide.md", "gzip", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " accept-encoding: " + (c.accept ? c.accept : "(none)"));
    RawClient client(server_->port());
    std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nhost: t\r\n";
    if (c.accept != nullptr) request += std::string("accept-encoding: ") + c.accept + "\r\n";
    ASSERT_TRUE(client.send(request + "\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->header("content-encoding").value_or(""), c.encoding);
    // Only gzip is unpacked and compared; for the other encodings the header alone is checked. The
    // smaller size shows that the body was really compressed and not just labelled.
    if (std::string_view(c.encoding) == "gzip" && std::string_view(c.path) == "/app.js") {
      EXPECT_LT(r->body.size(), app_js_.size());
      EXPECT_EQ(gunzip(r->body).value_or("<not gzip>"), app_js_);
    }
    if (std::string_view(c.encoding).empty() && std::string_view(c.path) == "/app.js") {
      EXPECT_EQ(r->body, app_js_);
    }
  }
}

TEST_F(EndToEnd, UploadsKeepEveryPartApartOverBothProtocols) {
  // 9 bytes of header line plus 340000 make 340009 bytes: over the 64 KiB default limit and under
  // the upload route's 8 MiB.
  const std::string pdf = "%PDF-1.4\n" + repeat("factuur 2024-001 ", 340000);
  const std::string csv = "datum;bedrag\n2024-01-02;100,00\n";
  // Two parts share the name "file", so a reader that kept one part per name would lose one. The
  // third has neither file name nor type and must come out with "-" for both.
  MultipartBody body;
  body.parts.push_back({"file", pdf, "factuur januari.pdf", "application/pdf"});
  body.parts.push_back({"file", csv, "bank.csv", "text/csv"});
  body.parts.push_back({"company_id", "default", std::nullopt, std::nullopt});
  auto r = Client().post(url("/api/v1/documents/upload"), body);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The first 12 bytes of the PDF are "%PDF-1.4", a newline and "fac", hence the line break inside
  // the expected text.
  EXPECT_EQ(r->body, "file|factuur januari.pdf|application/pdf|" + std::to_string(pdf.size()) +
                         "|%PDF-1.4\nfac\n"
                         "file|bank.csv|text/csv|" +
                         std::to_string(csv.size()) +
                         "|datum;bedrag\n"
                         "company_id|-|-|7|default\n");

  // The same upload from the curl program over HTTP/2 with prior knowledge.
  write_served_file(base_ / "up" / "a.pdf", pdf);
  write_served_file(base_ / "up" / "b.csv", csv);
  // curl sends the last component of the path as the file name, so the listing shows a.pdf and not
  // the temporary folder.
  const std::string out =
      run_command("curl -s --http2-prior-knowledge -F 'file=@" + (base_ / "up" / "a.pdf").string() +
                  ";type=application/pdf' -F 'file=@" + (base_ / "up" / "b.csv").string() +
                  ";type=text/csv' '" + url("/api/v1/documents/upload") + "'");
  EXPECT_EQ(out, "file|a.pdf|application/pdf|" + std::to_string(pdf.size()) +
                     "|%PDF-1.4\nfac\n"
                     "file|b.csv|text/csv|" +
                     std::to_string(csv.size()) + "|datum;bedrag\n");

  // Another route keeps the small default limit.
  ClientRequest big;
  big.method = "POST";
  big.url = url("/api/v1/journals");
  // The same 340009 bytes that the upload route took are too many for this one. The client must
  // receive the 413 as a proper answer, not as a broken connection.
  big.body = RawBody{pdf, "application/pdf"};
  auto refused = Client().send(big);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace tallvane::http
