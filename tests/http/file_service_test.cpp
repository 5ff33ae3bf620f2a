/*
 * Checks how a folder is served over HTTP, mostly in process: get() builds a request, serve()
 * hands it to a new service, and body_of() pulls the answer's stream to its end so it can be
 * compared. Each fixture test starts from a fresh temporary tree with a served root, a secret file
 * beside it, and links leading inside and outside that root. A response's stream can be drained
 * only once, so tests that look at a body twice keep a copy. Two plain tests cover HTTP dates and
 * content disposition, and the last one repeats a few requests over a socket with compression in
 * front.
 */
#include "http/file_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/compression.hpp"
#include "http/mime_types.hpp"
#include "http/server.hpp"
#include "test_clients.hpp"

namespace tallvane::http {
namespace {

namespace fs = std::filesystem;

// The tests search bodies for the word "SECRET", so it must stay in this text.
constexpr std::string_view kSecret = "TOP SECRET: outside the root";
// 2024-01-02 03:04:05 UTC, a Tuesday.
constexpr std::int64_t kMtime = 1704164645;
// The same moment as kMtime in the form HTTP headers use. Change both together: digits.txt is
// stamped with the number, and the headers are compared with this text.
constexpr std::string_view kMtimeText = "Tue, 02 Jan 2024 03:04:05 GMT";

// Replaces a file that exists already and creates missing parent folders. Writing also renews the
// modification time, so set_mtime has to come after it.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Sets access and modification time to a whole second, with no nanoseconds, since HTTP dates
// cannot express a fraction.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // Inside a helper a failed ASSERT returns from the helper only: the test is marked as failed but
  // carries on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Pulls a streamed body to its end (or returns the in-memory one).
std::string body_of(Response& r) {
  // The in-memory body counts only when no stream is set. The loop below stops at nullopt, not at
  // an empty chunk.
  if (!r.stream) return r.body;
  std::string out;
  while (auto chunk = r.stream()) out += *chunk;
  return out;
}

// Splits at the first '?': "/sub?lang=nl" gives path "/sub" and query "lang=nl", while target
// keeps the whole. Nothing is decoded here, so percent escapes reach the service as written.
Request get(std::string path, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  const auto q = path.find('?');
  r.target = path;
  // Without a '?', q is npos and substr takes the whole string.
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.query = path.substr(q + 1);
  return r;
}

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tallvane-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    // The root sits one level below base_, so a single ".." is enough to reach the secret file.
    root_ = base_ / "root";
    write_file(base_ / "secret.txt", kSecret);
    write_file(root_ / "index.html", "<h1>home</h1>");
    write_file(root_ / "app.js", "console.log('tallvane');\n");
    write_file(root_ / "sub" / "index.html", "<h1>sub</h1>");
    write_file(root_ / "sub" / "page.txt", "page");
    // Stays empty, for the case of a folder without an index.
    fs::create_directories(root_ / "nested");
    write_file(root_ / "caf\xC3\xA9 menu.txt", "koffie");
    write_file(root_ / "logo.png", "\x89PNG fake image bytes");
    std::string digits;
    // 100 bytes in which the byte at offset n is the digit n % 10, so the expected body of a range
    // can be read off its offsets.
    for (int i = 0; i < 10; ++i) digits += "0123456789";
    write_file(root_ / "digits.txt", digits);
    set_mtime(root_ / "digits.txt", kMtime);
    // Three links: to a file outside the root, to the folder above the root (through which the
    // root itself can be reached again), and to a neighbour inside it. The last has a relative
    // target, resolved from the link's own folder.
    fs::create_symlink(base_ / "secret.txt", root_ / "link_out");
    fs::create_symlink(base_, root_ / "dir_out");
    fs::create_symlink("app.js", root_ / "link_in");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Builds a new service for each call, so no state carries over and files a test adds after SetUp
  // are found.
  Response serve(const Request& r) { return FileService(root_).serve(r); }

  fs::path base_;
  fs::path root_;
};

TEST_F(FileServiceTest, PathsLeavingTheRootAreAnsweredAsMissing) {
  const std::string absolute_secret = (base_ / "secret.txt").string();
  // Beside the climbing forms there are names with a NUL byte, where "/app.js%00.png" would become
  // the existing app.js if the name were cut there, and broken escapes such as "/%4", which are
  // answered as missing too.
  const std::vector<std::string> attempts = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/..%5csecret.txt",
      "/C:/secret.txt",
      "/C:%5csecret.txt",
      "/c%3a/secret.txt",
      "C:\\secret.txt",
      "/%00",
      "/app.js%00.png",
      "/%2f" + absolute_secret.substr(1),
      "/" + absolute_secret,
      "//" + absolute_secret,
      "/link_out",
      "/dir_out/secret.txt",
      "/dir_out/root/../secret.txt",
      "/%zz",
      "/%4",
      "/%",
  };
  for (const auto& path : attempts) {
    for (const char* method : {"GET", "HEAD"}) {
      Response r = serve(get(path, method));
      EXPECT_EQ(r.status, 404) << method << " " << path;
      // Pulled once and kept, because a second pull would find the stream already at its end and
      // prove nothing.
      const std::string body = body_of(r);
      EXPECT_TRUE(body.empty()) << path;
      EXPECT_EQ(body.find("SECRET"), std::string::npos) << path;
    }
  }
}

TEST_F(FileServiceTest, DotfilesAreNeverServed) {
  // These files really exist, so a 404 below is caused by the leading dot and not by a missing
  // file.
  write_file(root_ / ".env", "DATABASE_URL=secret");
  write_file(root_ / ".git" / "config", "secret");
  write_file(root_ / "sub" / ".hidden", "secret");
  write_file(root_ / ".well" / "page.txt", "secret");
  // The dot counts in a folder name as well as in a file name, and after decoding: "%2eenv" is
  // ".env". In "/./.env" the lone dot is dropped and the name behind it is still refused.
  for (const char* path : {"/.env", "/%2eenv", "/%2Eenv", "/.git/config", "/sub/.hidden", "/./.env",
                           "/.well/page.txt", "/.git/", "/.env/"}) {
    for (const char* method : {"GET", "HEAD"}) {
      Response r = serve(get(path, method));
      EXPECT_EQ(r.status, 404) << method << " " << path;
      EXPECT_EQ(body_of(r).find("secret"), std::string::npos) << path;
    }
  }
  // A dot inside or at the end of a name is an ordinary name.
  write_file(root_ / "a.b." / "x.txt", "plain");
  Response r = serve(get("/a.b./x.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "plain");
  // A segment that is just "." means the current folder and is skipped, not treated as a hidden
  // name.
  EXPECT_EQ(serve(get("/./app.js")).status, 200);
}

TEST_F(FileServiceTest, DoubleEncodingIsAPlainNameNotATraversal) {
  // "%252e%252e" decodes once to the literal name "%2e%2e", which does not exist.
  EXPECT_EQ(serve(get("/%252e%252e/secret.txt")).status, 404);
  // Now a folder with that literal name exists. Decoding once finds it; decoding twice would turn
  // it into ".." and miss it.
  write_file(root_ / "%2e%2e" / "x.txt", "literal");
  Response r = serve(get("/%252e%252e/x.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "literal");
}

// Links are not refused as such: what counts is where the target lies, and app.js is inside the
// root.
TEST_F(FileServiceTest, SymlinksInsideTheRootAreServed) {
  Response r = serve(get("/link_in"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "console.log('tallvane');\n");
}

TEST_F(FileServiceTest, FoldersServeTheirIndex) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string location;
  };
  // A folder without its final slash is redirected, index or not, and keeps its query. The
  // location is relative: seen from "/sub", "./sub/" resolves to "/sub/", which also holds when
  // the service is mounted under a prefix it does not know. A file with a slash behind it counts
  // as missing.
  const std::vector<Case> cases = {
      {"/", 200, "<h1>home</h1>", ""},
      {"", 200, "<h1>home</h1>", ""},
      {"/index.html", 200, "<h1>home</h1>", ""},
      {"/sub/", 200, "<h1>sub</h1>", ""},
      {"/sub/.", 200, "<h1>sub</h1>", ""},
      {"//sub//", 200, "<h1>sub</h1>", ""},
      {"/sub", 307, "", "./sub/"},
      {"/sub?lang=nl", 307, "", "./sub/?lang=nl"},
      {"/nested", 307, "", "./nested/"},
      {"/nested/", 404, "", ""},
      {"/sub/page.txt", 200, "page", ""},
      {"/sub/page.txt/", 404, "", ""},
      {"/missing.html", 404, "", ""},
      {"/missing/", 404, "", ""},
  };
  for (const auto& c : cases) {
    Response r = serve(get(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.path;
    // A missing header becomes "", so an empty location in the table means that none may be sent.
    EXPECT_EQ(std::string(r.headers.get("location").value_or("")), c.location) << c.path;
  }
  Response index = serve(get("/"));
  EXPECT_EQ(index.headers.get("content-type"), "text/html; charset=utf-8");
}

// The folder need not exist when the service is built: construction succeeds, and the requests are
// answered with 404.
TEST_F(FileServiceTest, MissingRootAnswers404) {
  FileService service(base_ / "no-such-folder");
  EXPECT_EQ(service.serve(get("/")).status, 404);
  EXPECT_EQ(service.serve(get("/app.js")).status, 404);
}

TEST_F(FileServiceTest, OnlyGetAndHeadAreAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    Response r = serve(get("/app.js", method));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers.get("allow"), "GET,HEAD") << method;
    EXPECT_TRUE(body_of(r).empty());
  }
  Response head = serve(get("/app.js", "HEAD"));
  EXPECT_EQ(head.status, 200);
  // 25 is the size of app.js including its newline: HEAD announces the length that GET would send.
  EXPECT_EQ(head.stream_length, 25u);
  EXPECT_EQ(head.headers.get("accept-ranges"), "bytes");
}

TEST_F(FileServiceTest, DecodesSpacesAndUtf8Names) {
  // "%C3%A9" must become the two UTF-8 bytes of the accented letter and "%20" a space to match the
  // name on disk. The type is still found from the extension.
  Response r = serve(get("/caf%C3%A9%20menu.txt"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "koffie");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(FileServiceTest, ContentTypeFollowsTheExtension) {
  write_file(root_ / "STYLE.CSS", "body{}");
  write_file(root_ / "data.weird", "?");
  write_file(root_ / "README", "?");
  write_file(root_ / "icon.svg", "<svg/>");
  // Extensions match whatever their case, and a file with an unknown extension or none at all
  // falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app.js", "text/javascript; charset=utf-8"}, {"/logo.png", "image/png"},
      {"/STYLE.CSS", "text/css; charset=utf-8"},     {"/data.weird", "application/octet-stream"},
      {"/README", "application/octet-stream"},       {"/icon.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : cases) {
    Response r = serve(get(path));
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.get("content-type"), type) << path;
  }
}

TEST_F(FileServiceTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: none
    std::string body;
  };
  std::string all;
  for (int i = 0; i < 10; ++i) all += "0123456789";
  // An end past the file is cut to its last byte, so 98-200 gives the 2 bytes 98-99, and a suffix
  // longer than the file gives all of it, still as 206. A range that selects no byte is 416. One
  // that is malformed, reversed, in another unit or in several parts is ignored, and the whole
  // file comes with 200.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/100", "0123456789"},
      {"bytes=95-", 206, "bytes 95-99/100", "56789"},
      {"bytes=-3", 206, "bytes 97-99/100", "789"},
      {"bytes=-500", 206, "bytes 0-99/100", all},
      {"bytes=98-200", 206, "bytes 98-99/100", "89"},
      {"BYTES = 10-11", 206, "bytes 10-11/100", "01"},
      {"bytes=99-99", 206, "bytes 99-99/100", "9"},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=100-200", 416, "bytes */100", ""},
      {"bytes=-0", 416, "bytes */100", ""},
      {"bytes=5-2", 200, "", all},
      {"bytes=0-1,5-6", 200, "", all},
      {"items=0-5", 200, "", all},
      {"bytes=abc", 200, "", all},
      {"bytes=1", 200, "", all},
  };
  for (const auto& c : cases) {
    Request req = get("/digits.txt");
    req.headers.set("range", c.range);
    Response r = serve(req);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(std::string(r.headers.get("content-range").value_or("")), c.content_range) << c.range;
    EXPECT_EQ(body_of(r), c.body) << c.range;
    // The announced length must be that of the part, not of the file: 10 for bytes 0-9, not 100.
    if (c.status == 206) {
      EXPECT_EQ(r.stream_length, c.body.size()) << c.range;
    }
  }
}

// An empty file has no byte 0, so even "bytes=0-" cannot be met. Without a range the same file is
// an ordinary 200 with nothing in it.
TEST_F(FileServiceTest, RangeOnEmptyFileIsUnsatisfiable) {
  write_file(root_ / "empty.txt", "");
  Request req = get("/empty.txt");
  req.headers.set("range", "bytes=0-");
  EXPECT_EQ(serve(req).status, 416);
  Response whole = serve(get("/empty.txt"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(body_of(whole), "");
}

TEST_F(FileServiceTest, IfRangeDecidesWhetherTheRangeHolds) {
  Request same = get("/digits.txt");
  same.headers.set("range", "bytes=0-1");
  // The date equals the file's modification time, so the client's partial copy still fits and the
  // range is honoured. An older date or an entity tag gives the whole file instead, so that pieces
  // of two versions are not joined.
  same.headers.set("if-range", kMtimeText);
  EXPECT_EQ(serve(same).status, 206);

  Request stale = same;
  stale.headers.set("if-range", "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(serve(stale).status, 200);

  Request etag = same;
  etag.headers.set("if-range", "\"abc\"");
  EXPECT_EQ(serve(etag).status, 200);

  // A range applies to GET only; on HEAD it is ignored, hence 200 and not 206.
  Request head = get("/digits.txt", "HEAD");
  head.headers.set("range", "bytes=0-1");
  EXPECT_EQ(serve(head).status, 200);
}

TEST_F(FileServiceTest, ConditionalRequests) {
  struct Case {
    std::string header;
    std::string value;
    int status;
  };
  // The file counts as unchanged when its time is not later than the given date: the same second
  // gives 304, one second earlier gives 200. Both older date forms are understood. A date that
  // cannot be read, or one in the future, is treated as if the header were absent.
  const std::vector<Case> cases = {
      {"if-modified-since", std::string(kMtimeText), 304},
      {"if-modified-since", "Wed, 03 Jan 2024 00:00:00 GMT", 304},
      {"if-modified-since", "Tuesday, 02-Jan-24 03:04:05 GMT", 304},
      {"if-modified-since", "Tue Jan  2 03:04:05 2024", 304},
      {"if-modified-since", "Tue, 02 Jan 2024 03:04:04 GMT", 200},
      {"if-modified-since", "yesterday", 200},
      {"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT", 200},  // future: ignored
      {"if-unmodified-since", "Tue, 02 Jan 2024 03:04:04 GMT", 412},
      {"if-unmodified-since", std::string(kMtimeText), 200},
      {"if-unmodified-since", "garbage", 200},
      {"if-none-match", "*", 304},
      {"if-none-match", "\"v1\"", 200},
  };
  for (const auto& c : cases) {
    Request req = get("/digits.txt");
    req.headers.set(c.header, c.value);
    Response r = serve(req);
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    // A 304 carries no body, but still says when the file was last changed.
    if (c.status == 304) {
      EXPECT_FALSE(r.stream) << c.value;
      EXPECT_EQ(r.headers.get("last-modified"), kMtimeText);
    }
  }

  // An entity tag that does not match makes if-modified-since count for nothing.
  Request both = get("/digits.txt");
  // On its own the date in the next line would give 304. The entity tag takes precedence, and as
  // it does not match, the file is sent.
  both.headers.set("if-none-match", "\"v1\"");
  both.headers.set("if-modified-since", kMtimeText);
  EXPECT_EQ(serve(both).status, 200);

  Response plain = serve(get("/digits.txt"));
  EXPECT_EQ(plain.headers.get("last-modified"), kMtimeText);
}

TEST_F(FileServiceTest, StreamsIn64KiBChunks) {
  std::string big(200 * 1024, '\0');
  // 65536 is no multiple of 26, so each chunk starts at another letter, and a chunk that is
  // repeated or out of order shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(root_ / "big.bin", big);
  Response r = serve(get("/big.bin"));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.stream_length, big.size());
  std::vector<std::size_t> sizes;
  std::string got;
  while (auto chunk = r.stream()) {
    sizes.push_back(chunk->size());
    got += *chunk;
  }
  // 200 KiB is 204800 bytes: three full chunks make 196608, and 8192 remain. No empty chunk may
  // follow before the end.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 8192}));
  EXPECT_EQ(got, big);
}

TEST(HttpDate, ParsesTheThreeFormsAndFormatsImfFixdate) {
  const std::int64_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  // The two-digit year 94 must be read as 1994. The form in the next line pads a one-digit day
  // with a space instead of a zero.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(format_http_date(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is a leap year although it is divisible by 100, because 400 divides it too; 1900 is not,
  // so its 29 February is among the refused dates below.
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 29 Feb 1900 00:00:00 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

TEST(MimeTypes, ContentDispositionIsInlineOnlyForImagesAndPdf) {
  EXPECT_EQ(content_disposition("bon.pdf", "application/pdf"),
            "inline; filename=\"bon.pdf\"; filename*=UTF-8''bon.pdf");
  EXPECT_EQ(content_disposition("foto.jpg", "image/jpeg"),
            "inline; filename=\"foto.jpg\"; filename*=UTF-8''foto.jpg");
  // SVG is an image type but can carry script, so it is offered as a download like HTML and not
  // shown in the browser.
  EXPECT_EQ(content_disposition("a.svg", "image/svg+xml"),
            "attachment; filename=\"a.svg\"; filename*=UTF-8''a.svg");
  EXPECT_EQ(content_disposition("page.html", "text/html"),
            "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  // Everything up to the last backslash is dropped. The plain filename replaces the accented
  // letter and the quotes with one "_" each, while filename* keeps them as percent-encoded UTF-8.
  EXPECT_EQ(content_disposition("..\\..\\privé \"x\".txt", "text/plain"),
            "attachment; filename=\"priv_ _x_.txt\"; "
            "filename*=UTF-8''priv%C3%A9%20%22x%22.txt");
  // Nothing is left once the folder part is gone, so a fixed name takes its place.
  EXPECT_EQ(content_disposition("../", "application/pdf"),
            "inline; filename=\"download\"; filename*=UTF-8''download");
  // The line break is removed, so the rest of the name cannot begin a header of its own.
  EXPECT_EQ(content_disposition("a\r\nSet-Cookie: x", "text/plain"),
            "attachment; filename=\"aSet-Cookie: x\"; filename*=UTF-8''aSet-Cookie%3A%20x");
}

// The service behind the real server, with the compression layer in front.
TEST_F(FileServiceTest, ServedOverTheRealServer) {
  std::string script(4000, ' ');
  // Repeats an 11-byte line up to 4000 bytes, which gives text that compresses well.
  for (std::size_t i = 0; i < script.size(); ++i) script[i] = "var x = 1;\n"[i % 11];
  write_file(root_ / "bundle.js", script);

  const Layer compression = compression_layer();
  const Handler files = FileService(root_).handler();
  Server server(ServerOptions{},
                [compression, files](Request& req) { return compression(req, files); });
  // Returns the port the clients below connect to, or an error. Each block then opens its own
  // connection, so an answer cannot be mixed up with an earlier one.
  auto port = server.start();
  ASSERT_TRUE(port.has_value()) << port.error();

  using testing::RawClient;
  {
    RawClient c(*port);
    ASSERT_TRUE(c.send("GET /..%2fsecret.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
  }
  {
    RawClient c(*port);
    ASSERT_TRUE(c.send("GET /bundle.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-encoding"), "gzip");
    // Tells caches that the answer depends on accept-encoding, so that a gzip copy is not handed
    // to a client that did not ask for one.
    EXPECT_EQ(r->header("vary"), "accept-encoding");
    EXPECT_LT(r->body.size(), script.size());
    EXPECT_TRUE(r->complete);
  }
  {
    RawClient c(*port);
    ASSERT_TRUE(c.send("GET /digits.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=10-14\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 206);
    // Offsets 10 to 14 hold the digits 0 to 4. The request names no encoding, so the range reaches
    // the client as plain bytes of the file.
    EXPECT_EQ(r->body, "01234");
    EXPECT_EQ(r->header("content-range"), "bytes 10-14/100");
  }
  {
    RawClient c(*port);
    ASSERT_TRUE(c.send("HEAD /bundle.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The reader must know that this answers a HEAD: content-length announces 4000 bytes, but none
    // follow.
    auto r = c.read_response(/*head_request=*/true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-length"), std::to_string(script.size()));
    EXPECT_TRUE(r->body.empty());
  }
  // Stops serving before TearDown removes the folder.
  server.stop();
}

}  // namespace
}  // namespace tallvane::http
