// A Waiter for loop tests: time passes at once. Every wait is recorded and
// returns immediately, after running the optional hook with its number (from
// 1); the wait after the last allowed one requests the stop instead, as a
// shutdown would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "web/loops.hpp"

namespace tallvane::testing {

class RecordingWaiter final : public web::Waiter {
 public:
  using Waits = std::vector<std::chrono::milliseconds>;

  RecordingWaiter(std::stop_source& stop, std::size_t allowed,
                  std::function<void(std::size_t)> hook = {})
      : stop_(stop), allowed_(allowed), hook_(std::move(hook)) {}

  bool wait(std::stop_token token, std::chrono::milliseconds duration) const override {
    std::lock_guard lock(mu_);
    waits_.push_back(duration);
    if (waits_.size() >= allowed_) {
      stop_.request_stop();
    } else if (hook_) {
      hook_(waits_.size());
    }
    return !token.stop_requested();
  }

  Waits waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::stop_source& stop_;
  std::size_t allowed_;
  std::function<void(std::size_t)> hook_;
  mutable std::mutex mu_;
  mutable Waits waits_;
};

}  // namespace tallvane::testing
