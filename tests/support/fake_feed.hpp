// A paged event feed on 127.0.0.1, standing in for an outside service a
// connector syncs from: GET /events?after=<id>&limit=<n> with
// "Authorization: Bearer <token>" answers {"events": [...], "next": <id or
// null>}, events in order; a wrong token is 401. Counts its requests and can
// hold them (hold()/release()) so a test can act while a sync is under way.
// Header only, for the test programs that link cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"

namespace tallvane::testing {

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
  explicit FakeFeed(std::string token, std::vector<FeedEvent> events = {})
      : token_(std::move(token)), events_(std::move(events)) {
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.fetch_add(1);
      {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !held_; });
        --waiting_;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized"})", "application/json");
        return;
      }
      const std::string after = req.has_param("after") ? req.get_param_value("after") : "";
      const std::size_t limit =
          req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 2;
      std::lock_guard lock(mu_);
      std::size_t start = 0;
      if (!after.empty()) {
        while (start < events_.size() && events_[start].id != after) ++start;
        if (start < events_.size()) ++start;
      }
      auto page = core::json::Json::array();
      std::size_t i = start;
      for (; i < events_.size() && i < start + limit; ++i) {
        const FeedEvent& e = events_[i];
        page.push_back({{"id", e.id},
                        {"date", e.date},
                        {"amount", e.amount},
                        {"description", e.description},
                        {"confidence", e.confidence},
                        {"issue", e.issue}});
      }
      core::json::Json body = {{"events", page}, {"next", nullptr}};
      if (i < events_.size()) body["next"] = events_[i - 1].id;
      res.set_content(body.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeFeed() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeFeed(const FakeFeed&) = delete;
  FakeFeed& operator=(const FakeFeed&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::int64_t requests() const { return requests_.load(); }

  void add(FeedEvent event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Each answer is sent this much later (set before requests arrive).
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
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
  std::string token_;
  std::vector<FeedEvent> events_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<std::int64_t> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::chrono::milliseconds delay_{0};
  int waiting_ = 0;
};

}  // namespace tallvane::testing
