// A stand-in for the pavro OCR service on 127.0.0.1: records each request's
// parts and answers what the test set, optionally after a delay. Header only,
// for the test programs that link cpp-httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallvane::testing {

class FakePavro {
 public:
  struct Seen {
    std::string path;
    std::vector<std::pair<std::string, std::string>> parts;  // name, file name
  };
  FakePavro() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.path, {}};
      for (const auto& [name, file] : req.files) seen.parts.emplace_back(name, file.filename);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      if (delay_ > std::chrono::milliseconds(0)) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Post("/v1/ocr", handle);
    server_.Post("/v1/ocr/batch", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePavro() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = R"({"text":""})";
  std::chrono::milliseconds delay_{0};
};

// A port nothing listens on.
inline std::string closed_url() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tallvane::testing
