// What the share and heavy-read tests read of an answer and how they wait
// for one: the coded error key, a condition that comes true within a bound
// (so a broken build fails instead of hanging), an answer already there.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::testing {

inline std::string answer_error_key(const http::ClientResponse& r) {
  auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error_key", std::string()) : std::string();
}

template <class Pred>
bool comes_true(Pred holds, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool answered(std::future<http::ClientResponse>& f) {
  return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

}  // namespace tallvane::api::testing
