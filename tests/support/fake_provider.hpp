// A scriptable outside service on 127.0.0.1 for the connectors' tests: it
// answers by method, path and query, records every request, and serves the
// pieces the connectors need: a paged feed, an OAuth token endpoint (form
// body: client credentials or an authorization code with its redirect_uri),
// an account authorisation request behind HTTP Basic, and scripted trouble:
// any status with any body (401, 429, 5xx with long bodies), a body that is
// not JSON, an answer slower than the client's time-out, a connection cut
// mid-body, and (closed_port_url) an address nobody listens on.
// Scripts are checked before the routes, first match first; a script is used
// `times` times. Requests can be held (hold()/release()) so a test acts while
// a connector waits. Header only, for the programs that link cpp-httplib.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"

namespace tallvane::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer starts
  bool cut = false;  // announce the whole body, send half of it, drop the connection

  static FakeReply json(const core::json::Json& value, int status = 200) {
    FakeReply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
  }
  // A JSON body as written, for numbers no parsed value would keep digit for digit.
  static FakeReply raw(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
  // This reply, sent `d` later.
  FakeReply slowed(std::chrono::milliseconds d) const {
    FakeReply reply = *this;
    reply.delay = d;
    return reply;
  }
  // This reply, its connection dropped halfway through the body.
  FakeReply cut_off() const {
    FakeReply reply = *this;
    reply.cut = true;
    return reply;
  }
  static FakeReply text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    return reply;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query, and form fields of a form body
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return {};
  }
};

class FakeProvider {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeProvider() : server_(std::make_unique<httplib::Server>()) { start("127.0.0.1", 0); }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // The same service over TLS with `cert_file` and `key_file`, on `address`
  // and `port` (0: any free port). listening() tells whether the bind worked
  // (a port below 1024 needs the right to bind it).
  FakeProvider(const std::string& cert_file, const std::string& key_file,
               const std::string& address, int port)
      : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
        tls_(true) {
    start(address, port);
  }
#endif
  ~FakeProvider() { stop(); }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Stops listening: the port is closed from then on.
  void stop() {
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // An http address on 127.0.0.1 where nothing listens (a port just freed).
  static std::string closed_port_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);  // bound, never listened: connections are refused
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // The answer to `method` `path` (exact), for any query.
  void on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  }
  // The next `times` requests to `method` `path` whose query holds every
  // pair of `query` get `reply` instead of the route's answer.
  void script(std::string method, std::string path, std::map<std::string, std::string> query,
              FakeReply reply, int times = 1) {
    std::lock_guard lock(mu_);
    scripts_.push_back(
        {std::move(method), std::move(path), std::move(query), std::move(reply), times});
  }

  // GET `path`?limit=<n>&after=<id>: {"<key>": [items after <id>], "next": the
  // last id of the page while more follow, else null}; each item needs an
  // "id". With a token, requests without "Authorization: Bearer <token>" get 401.
  void serve_feed(std::string path, std::string key, std::optional<std::string> token,
                  std::size_t default_limit = 2) {
    on("GET", std::move(path),
       [this, key = std::move(key), token = std::move(token),
        default_limit](const RecordedRequest& r) {
         if (token && r.header("Authorization") != "Bearer " + *token) {
           return FakeReply::json({{"error", "unauthorized"}}, 401);
         }
         const std::string after = r.param("after");
         const std::string limit_text = r.param("limit");
         const std::size_t limit = limit_text.empty() ? default_limit : std::stoul(limit_text);
         std::lock_guard lock(mu_);
         std::size_t start = 0;
         if (!after.empty()) {
           while (start < items_.size() && items_[start]["id"] != after) ++start;
           if (start < items_.size()) ++start;
         }
         auto page = core::json::Json::array();
         std::size_t i = start;
         for (; i < items_.size() && i < start + limit; ++i) page.push_back(items_[i]);
         core::json::Json body = {{key, page}, {"next", nullptr}};
         if (i < items_.size()) body["next"] = items_[i - 1]["id"];
         // A JSON type the server library does not compress: a long feed
         // then costs the fake nothing worth measuring.
         FakeReply reply = FakeReply::json(body);
         reply.content_type = "application/hal+json";
         return reply;
       });
  }
  void add_item(core::json::Json item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::size_t item_count() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // POST `path` with a form body. grant_type=client_credentials: the client
  // id and secret as form fields; grant_type=authorization_code: `code` must
  // be one of `codes` and `redirect_uri` the given one. Answers
  // {"access_token", "token_type", "expires_in"}; a wrong client 401, a wrong
  // grant 400 {"error": "invalid_grant"}.
  void serve_token(std::string path, std::string client_id, std::string client_secret,
                   std::string access_token, std::string redirect_uri,
                   std::vector<std::string> codes) {
    on("POST", std::move(path), [=](const RecordedRequest& r) {
      if (r.param("client_id") != client_id || r.param("client_secret") != client_secret) {
        return FakeReply::json({{"error", "invalid_client"}}, 401);
      }
      const std::string grant = r.param("grant_type");
      const bool good = grant == "client_credentials" ||
                        (grant == "authorization_code" && r.param("redirect_uri") == redirect_uri &&
                         std::find(codes.begin(), codes.end(), r.param("code")) != codes.end());
      if (!good) return FakeReply::json({{"error", "invalid_grant"}}, 400);
      return FakeReply::json(
          {{"access_token", access_token}, {"token_type", "bearer"}, {"expires_in", 3600}});
    });
  }

  // POST /account-auth-requests behind HTTP Basic (`user`:`password`) with a
  // JSON body naming "institutionId" and "callback": 201
  // {"data": {"id", "institutionId", "authorisationUrl"}}, the address being
  // `authorise_base` + "?request=<id>"; wrong credentials 401.
  void serve_account_auth_requests(std::string user, std::string password,
                                   std::string authorise_base) {
    on("POST", "/account-auth-requests", [=, this](const RecordedRequest& r) {
      const std::string pair = user + ":" + password;
      if (r.header("Authorization") != "Basic " + core::base64_encode(core::as_bytes(pair))) {
        return FakeReply::json({{"error", {{"status", 401}, {"message", "Unauthorized"}}}}, 401);
      }
      const auto body = core::json::Json::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("institutionId") || !body.contains("callback")) {
        return FakeReply::json({{"error", {{"status", 400}}}}, 400);
      }
      const std::string id = "aar-" + std::to_string(auth_requests_.fetch_add(1) + 1);
      return FakeReply::json({{"data",
                               {{"id", id},
                                {"institutionId", body["institutionId"]},
                                {"authorisationUrl", authorise_base + "?request=" + id}}}},
                             201);
    });
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  std::int64_t request_count() const { return count_.load(); }
  std::int64_t request_count(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::count_if(recorded_.begin(), recorded_.end(),
                         [&](const RecordedRequest& r) { return r.path == path; });
  }

  // Each answer is sent this much later (on top of a reply's own delay).
  void set_delay(std::chrono::milliseconds delay) { delay_.store(delay.count()); }
  // Requests wait until release(); wait_for_held() returns once one waits.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  bool wait_for_held(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  void start(const std::string& address, int port) {
    server_->set_keep_alive_max_count(1000);
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    const char* any = R"(/.*)";
    server_->Get(any, dispatch);
    server_->Post(any, dispatch);
    server_->Put(any, dispatch);
    server_->Patch(any, dispatch);
    server_->Delete(any, dispatch);
    if (port == 0) {
      port_ = server_->bind_to_any_port(address);
    } else {
      // A fixed port is this program's alone: with httplib's SO_REUSEPORT
      // another test program on the machine binding it too would silently
      // be handed some of the connections.
      server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      });
      port_ = server_->bind_to_port(address, port) ? port : -1;
    }
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  struct Script {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    FakeReply reply;
    int times;
  };

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    count_.fetch_add(1);
    Handler handler;
    std::optional<FakeReply> reply;
    {
      std::unique_lock lock(mu_);
      recorded_.push_back(r);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
      --waiting_;
      for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (it->method != r.method || it->path != r.path) continue;
        const bool matches = std::all_of(it->query.begin(), it->query.end(), [&](const auto& kv) {
          return r.param(kv.first) == kv.second;
        });
        if (!matches) continue;
        reply = it->reply;
        if (--it->times <= 0) scripts_.erase(it);
        break;
      }
      if (!reply) {
        const auto route = routes_.find({r.method, r.path});
        if (route != routes_.end()) handler = route->second;
      }
    }
    if (const auto delay = delay_.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (!reply) {
      reply = handler ? handler(r) : FakeReply::json({{"error", "not found"}}, 404);
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!reply->cut) {
      res.set_content(reply->body, reply->content_type);
      return;
    }
    auto body = std::make_shared<std::string>(reply->body);
    res.set_content_provider(body->size(), reply->content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               sink.write(body->data(), body->size() / 2);
                               return true;
                             });
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Script> scripts_;
  std::vector<core::json::Json> items_;
  std::vector<RecordedRequest> recorded_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> auth_requests_{0};
  std::atomic<std::int64_t> delay_{0};
  bool held_ = false;
  int waiting_ = 0;
};

// The feed the framework's own sync tests use: GET /events?after=&limit=
// (two per page unless asked) behind a bearer token, answering {"events",
// "next"}, each event with the fields below.
struct FeedEvent {
  std::string id;  // also the paging position
  std::string date;
  std::string amount;  // decimal text, paid into the bank
  std::string description;
  std::string confidence;  // as the draft stores it
  std::string issue = {};  // an open problem's key the draft carries, or none
};

class FakeFeed {
 public:
  explicit FakeFeed(std::string token, const std::vector<FeedEvent>& events = {}) {
    provider_.serve_feed("/events", "events", std::move(token));
    for (const FeedEvent& e : events) add(e);
  }
  int port() const { return provider_.port(); }
  std::string base_url() const { return provider_.base_url(); }
  std::int64_t requests() const { return provider_.request_count(); }
  void add(const FeedEvent& e) {
    provider_.add_item({{"id", e.id},
                        {"date", e.date},
                        {"amount", e.amount},
                        {"description", e.description},
                        {"confidence", e.confidence},
                        {"issue", e.issue}});
  }
  void set_delay(std::chrono::milliseconds delay) { provider_.set_delay(delay); }
  void hold() { provider_.hold(); }
  bool wait_for_held(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return provider_.wait_for_held(limit);
  }
  void release() { provider_.release(); }
  FakeProvider& provider() { return provider_; }

 private:
  FakeProvider provider_;
};

}  // namespace tallvane::testing
