// Fixtures for the server tests: a server on an ephemeral loopback port,
// a one-shot event to order threads without timing, and a capture of the
// server's log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "core/logging.hpp"
#include "http/server.hpp"

namespace tallvane::http::testing {

// Set once, waited on by any number of threads. wait() gives up after 10 s so
// a broken server fails a test instead of hanging it.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

class TestServer {
 public:
  explicit TestServer(Handler app, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(options), std::move(app))) {
    auto port = server_->start();
    EXPECT_TRUE(port.has_value()) << port.error();
    port_ = port.value_or(0);
  }
  ~TestServer() { server_->stop(); }

  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// Collects the lines logged to one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(core::log::get(target).backend()), sink_(std::make_shared<Sink>()) {
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_.sinks(), sink_); }

  // Waits until a line containing `text` was logged.
  bool wait_for(const std::string& text) {
    std::unique_lock lock(sink_->lines_mutex);
    return sink_->logged.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& l : sink_->lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::condition_variable logged;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(msg.payload.data(), msg.payload.size());
      }
      logged.notify_all();
    }
    void flush_() override {}
  };

  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tallvane::http::testing
