#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/multipart.hpp"
#include "http/server.hpp"
#include "platform/proxy.hpp"
#include "support/tallvane_process.hpp"
#include "support/self_signed_cert.hpp"

// The fake outside services run on cpp-httplib, whose compiled part comes with
// its pkg-config flags (which define CPPHTTPLIB_OPENSSL_SUPPORT).
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT) && __has_include(<httplib.h>)
#define TALLVANE_WITH_HTTPLIB 1
#include <httplib.h>
#endif

namespace tallvane::http {
namespace {

using tallvane::testing::free_loopback_port;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OutboundUrl, HttpsAnywhereHttpOnlyToLoopback) {
  const std::vector<std::string> allowed = {
      "https://api.mollie.com/v2", "HTTPS://api.example.nl:8443/x?y=1", "http://127.0.0.1:8081",
      "http://127.45.6.7/",        "http://localhost:8080/v1/ocr",      "http://LOCALHOST/",
      "http://[::1]:9000/",
  };
  for (const auto& url : allowed) {
    EXPECT_TRUE(check_outbound_url(url).has_value()) << url;
  }
  const std::vector<std::string> refused = {
      "http://example.com/",
      "http://10.0.0.1/",
      "http://192.168.1.10:8081",
      "http://0.0.0.0/",
      "http://[::ffff:127.0.0.1]/",
      "http://127.0.0.1.evil.example/",
      "http://127.0.0.1@evil.example/",
      "http://localhost.evil.example/",
      "ftp://127.0.0.1/",
      "file:///etc/passwd",
      "https://",
      "",
      "not a url",
      "http:// 127.0.0.1/",
      "http://127.0.0.1\\@evil.example/",
      "//127.0.0.1/",
  };
  for (const auto& url : refused) {
    EXPECT_FALSE(check_outbound_url(url).has_value()) << url;
  }
  auto err = check_outbound_url("http://user:secret@example.com/");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "address must use https, or http to a loopback host");
}

TEST(ClientHelpers, JoinUrlAndPercentEncoding) {
  EXPECT_EQ(join_url("https://a.nl/api", "/v1"), "https://a.nl/api/v1");
  EXPECT_EQ(join_url("https://a.nl/api/", "/v1"), "https://a.nl/api/v1");
  EXPECT_EQ(join_url("https://a.nl/api/", "v1"), "https://a.nl/api/v1");
  EXPECT_EQ(join_url("https://a.nl/api", "v1"), "https://a.nl/api/v1");
  EXPECT_EQ(join_url("https://a.nl/api", ""), "https://a.nl/api");
  EXPECT_EQ(join_url("", "https://a.nl/x"), "https://a.nl/x");
  EXPECT_EQ(Client({}, "https://a.nl").url_for("/methods"), "https://a.nl/methods");

  EXPECT_EQ(percent_encode_component("abc-._~XYZ019"), "abc-._~XYZ019");
  EXPECT_EQ(percent_encode_component("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(percent_encode_component("privé €"), "priv%C3%A9%20%E2%82%AC");
}

TEST(ClientHelpers, OutsideServiceOptionsFollowTheConventions) {
  for (auto timeout : {15s, 20s, 30s}) {
    const ClientOptions o = outside_service_options(timeout);
    EXPECT_EQ(o.timeout, timeout);
    EXPECT_LE(o.connect_timeout, timeout);
    EXPECT_EQ(o.user_agent, "Tallvane/0.95.25");
    EXPECT_FALSE(o.proxy.has_value());
    EXPECT_NE(o.proxy_resolver, nullptr);
    EXPECT_TRUE(o.enforce_outbound_rule);
  }
}

TEST(Client, RefusesBeforeConnectingWhenTheAddressBreaksTheRule) {
  auto r = Client().get("http://203.0.113.9/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::other);
  EXPECT_EQ(r.error().message, "address must use https, or http to a loopback host");
}

TEST(Client, ConnectionRefusedIsAConnectError) {
  const std::uint16_t port = free_loopback_port();
  auto r = Client().get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::connect);
  EXPECT_NE(r.error().message.find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << r.error().message;
}

TEST(Client, HeaderValuesCannotCarryLineBreaks) {
  Headers h;
  h.set("x-note", "a\r\nx-injected: 1");
  auto r = Client().get("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/", h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid request header");
}

// The client's multipart body read back by our own server and reader.
TEST(Client, MultipartBodyArrivesPartByPart) {
  std::mutex m;
  std::vector<MultipartPart> seen;
  Server server(ServerOptions{}, [&](Request& req) {
    auto parts = read_multipart(req);
    if (!parts) return Response::text(400, std::string(parts.error().message()));
    std::lock_guard lock(m);
    seen = std::move(*parts);
    return Response::text(200, "ok");
  });
  auto port = server.start();
  ASSERT_TRUE(port.has_value()) << port.error();

  MultipartBody body;
  body.parts.push_back({"image", std::string("\x89PNG\r\n\0a", 8), "bon 1.png", std::nullopt});
  body.parts.push_back({"image", "second file", "bon2.jpg", "image/jpeg"});
  body.parts.push_back({"profile", "mobile", std::nullopt, std::nullopt});
  auto r =
      Client().post("http://127.0.0.1:" + std::to_string(*port) + "/v1/ocr/batch", std::move(body));
  server.stop();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200) << r->body;
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "image");
  EXPECT_EQ(seen[0].file_name, "bon 1.png");
  EXPECT_EQ(seen[0].data, std::string("\x89PNG\r\n\0a", 8));
  EXPECT_EQ(seen[1].file_name, "bon2.jpg");
  EXPECT_EQ(seen[1].content_type, "image/jpeg");
  EXPECT_EQ(seen[1].data, "second file");
  EXPECT_EQ(seen[2].name, "profile");
  EXPECT_FALSE(seen[2].is_file());
  EXPECT_EQ(seen[2].data, "mobile");
}

#ifdef TALLVANE_WITH_HTTPLIB

// A fake outside service on an ephemeral 127.0.0.1 port.
template <class ServerType>
class FakeService {
 public:
  template <class... Args>
  explicit FakeService(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~FakeService() { stop(); }

  ServerType& server() { return server_; }

  std::uint16_t start() {
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running forever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    return port_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return std::string(std::is_same_v<ServerType, httplib::SSLServer> ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  ServerType server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class ClientAgainstFakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = service_.server();
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("ua=" + req.get_header_value("User-Agent") +
                          "\nauth=" + req.get_header_value("Authorization") +
                          "\ntrace=" + req.get_header_value("X-Trace"),
                      "text/plain");
      res.set_header("X-Reply", "yes");
    });
    auto echo_body = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + "\n" + req.body,
                      "text/plain");
    };
    s.Post("/body", echo_body);
    s.Put("/body", echo_body);
    s.Patch("/body", echo_body);
    s.Delete("/body", echo_body);
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"not found\"}", "application/json");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(slow_mutex_);
      slow_cv_.wait_for(lock, 10s, [this] { return slow_released_; });
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        const std::string block(1000, 'y');
        for (int i = 0; i < 10; ++i) sink.write(block.data(), block.size());
        sink.done();
        return true;
      });
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    s.Get("/api/v2/methods", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("methods", "text/plain");
    });
    service_.start();
  }
  void TearDown() override {
    release_slow();
    service_.stop();
  }
  void release_slow() {
    {
      std::lock_guard lock(slow_mutex_);
      slow_released_ = true;
    }
    slow_cv_.notify_all();
  }

  FakeService<httplib::Server> service_;
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  bool slow_released_ = false;
};

TEST_F(ClientAgainstFakeService, SendsUserAgentAuthAndExtraHeaders) {
  struct Case {
    std::string name;
    std::variant<std::monostate, BasicAuth, BearerAuth> auth;
    std::string expected_auth;
  };
  const std::vector<Case> cases = {
      {"none", std::monostate{}, ""},
      {"basic", BasicAuth{"jan", "geheim"}, "Basic amFuOmdlaGVpbQ=="},
      {"bearer", BearerAuth{"live_abc123"}, "Bearer live_abc123"},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.url = service_.url("/echo");
    req.headers.set("X-Trace", "t-1");
    req.auth = c.auth;
    auto r = Client().send(req);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ua=Tallvane/0.95.25\nauth=" + c.expected_auth + "\ntrace=t-1") << c.name;
    EXPECT_EQ(r->headers.get("x-reply"), "yes");
  }
}

TEST_F(ClientAgainstFakeService, SendsBodiesWithTheirContentTypes) {
  const Client client;
  auto json = client.post(service_.url("/body"), JsonBody{R"({"amount":"100.00","naam":"privé"})"});
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_EQ(json->body, "POST application/json\n{\"amount\":\"100.00\",\"naam\":\"privé\"}");

  auto form =
      client.put(service_.url("/body"), FormBody{{{"naam", "Jan de Vries"}, {"bedrag", "100,00"}}});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->body,
            "PUT application/x-www-form-urlencoded\nnaam=Jan%20de%20Vries&bedrag=100%2C00");

  auto raw = client.patch(service_.url("/body"), RawBody{std::string("a\0b", 3), "text/csv"});
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(raw->body, std::string("PATCH text/csv\na\0b", 18));

  auto del = client.del(service_.url("/body"));
  ASSERT_TRUE(del.has_value()) << del.error().message;
  EXPECT_EQ(del->body.substr(0, 7), "DELETE ");
}

TEST_F(ClientAgainstFakeService, ErrorStatusesAreAnswersNotFailures) {
  auto r = Client().get(service_.url("/missing"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->body, "{\"error\":\"not found\"}");
}

TEST_F(ClientAgainstFakeService, BaseUrlAndPathAreJoined) {
  const Client client({}, service_.url("/api/v2/"));
  auto r = client.get("/methods");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "methods");
}

TEST_F(ClientAgainstFakeService, TimeOutEndsTheCall) {
  ClientOptions options;
  options.timeout = 200ms;
  auto r = Client(options).get(service_.url("/slow"));
  release_slow();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::timeout);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST_F(ClientAgainstFakeService, ResponsesOverTheLimitFail) {
  ClientOptions options;
  options.max_response_bytes = 1000;
  for (const char* path : {"/big", "/big-chunked"}) {
    auto r = Client(options).get(service_.url(path));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, ClientErrorKind::too_large) << path;
    EXPECT_EQ(r.error().message, "response body larger than 1000 bytes");
  }
  options.max_response_bytes = 10000;
  auto exact = Client(options).get(service_.url("/big"));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 10000u);
}

TEST_F(ClientAgainstFakeService, RedirectsAreNotFollowedUnlessAskedAndNeverToPlainHttp) {
  auto r = Client().get(service_.url("/redirect"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("location"), "/echo");

  ClientOptions follow;
  follow.follow_redirects = true;
  auto refused = Client(follow).get(service_.url("/redirect"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::other);
}

TEST_F(ClientAgainstFakeService, ProxyIsUsedUnlessTheHostIsExempt) {
  ClientOptions options;
  options.proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto via_dead_proxy = Client(options).get(service_.url("/echo"));
  ASSERT_FALSE(via_dead_proxy.has_value());
  EXPECT_EQ(via_dead_proxy.error().kind, ClientErrorKind::connect);

  options.no_proxy = {"127.0.0.1"};
  auto direct = Client(options).get(service_.url("/echo"));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->status, 200);
}

TEST_F(ClientAgainstFakeService, SystemProxySettingsComeFromThePlatformLayer) {
  FakeService<httplib::Server> proxy;
  proxy.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  proxy.start();
  ClientOptions options;
  // Plain http to made-up hosts, so the fake proxy can answer for them.
  options.enforce_outbound_rule = false;
  options.proxy_resolver = std::make_shared<const platform::FixedProxyResolver>(
      platform::ProxySettings{proxy.url(""), std::nullopt, {"direct.invalid"}});

  auto proxied = Client(options).get("http://service.invalid/v1/methods?x=1");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "proxied http://service.invalid/v1/methods?x=1");

  // Loopback always goes direct.
  auto local = Client(options).get(service_.url("/echo"));
  ASSERT_TRUE(local.has_value()) << local.error().message;
  EXPECT_EQ(local->body.substr(0, 3), "ua=");

  // A bypassed host is reached directly, which here cannot even be resolved.
  auto bypassed = Client(options).get("http://direct.invalid/x");
  ASSERT_FALSE(bypassed.has_value());
  EXPECT_EQ(bypassed.error().kind, ClientErrorKind::connect);
  EXPECT_NE(bypassed.error().message.find("direct.invalid"), std::string::npos)
      << bypassed.error().message;

  // An explicit proxy wins over the resolver.
  options.proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto explicit_proxy = Client(options).get("http://service.invalid/v1/methods");
  ASSERT_FALSE(explicit_proxy.has_value());
  EXPECT_EQ(explicit_proxy.error().kind, ClientErrorKind::connect);
}

TEST(ClientTls, RefusesAnUntrustedCertificateAndAcceptsItWithItsCa) {
  tallvane::testing::SelfSignedCert tls("127.0.0.1", "IP:127.0.0.1");
  ASSERT_TRUE(tls.ok()) << "openssl could not make a certificate";
  FakeService<httplib::SSLServer> service(tls.cert().c_str(), tls.key().c_str());
  service.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hallo", "text/plain");
  });
  service.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hello", 301);
  });
  service.start();
  // The service sits on loopback, which https may not reach under the
  // outbound rule: the rule is off here, this is about certificates.
  ClientOptions plain;
  plain.enforce_outbound_rule = false;

  auto untrusted = Client(plain).get(service.url("/hello"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, ClientErrorKind::tls) << untrusted.error().message;
  EXPECT_FALSE(untrusted.error().message.empty());

  ClientOptions trusting = plain;
  trusting.extra_ca_file = tls.cert().string();
  auto trusted = Client(trusting).get(service.url("/hello"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hallo");

  trusting.follow_redirects = true;
  auto followed = Client(trusting).get(service.url("/moved"));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hallo");

  // Trust given to one call does not stay behind for the next.
  auto again = Client(plain).get(service.url("/hello"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ClientErrorKind::tls);

  ClientOptions missing_ca = plain;
  missing_ca.extra_ca_file = (fs::temp_directory_path() / "no-such-ca.pem").string();
  auto bad_file = Client(missing_ca).get(service.url("/hello"));
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_EQ(bad_file.error().kind, ClientErrorKind::tls);
}

#else

TEST(ClientAgainstFakeService, NeedsCppHttplib) {
  GTEST_SKIP() << "cpp-httplib is not linked into this test program: the tests against fake "
                  "outside services (time-out, TLS, headers, bodies, limits) did not run";
}

#endif

}  // namespace
}  // namespace tallvane::http
