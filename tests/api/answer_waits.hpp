// What the share and heavy-read tests read of an answer and how they wait
// for one: the coded error key, a condition that comes true within a bound
// (so a broken build fails instead of hanging), an answer already there, a
// caller's turns given back after his last answer.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/admission/fair_share.hpp"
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

// Whether `caller` holds no turn in `lane` within `limit`. A request gives its
// turn back once its answer has gone out, just after the client has it: a
// test that asks again at once while the caller's share is one (or that
// reads the count) waits for this first, or may find the turn still taken.
inline bool turns_given_back(const CallerShares& shares, const std::string& caller,
                             CallerShares::Lane lane = CallerShares::Lane::Screen,
                             std::chrono::seconds limit = std::chrono::seconds(10)) {
  return comes_true([&] { return shares.in_progress(caller, lane) == 0; }, limit);
}

inline bool answered(std::future<http::ClientResponse>& f) {
  return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

}  // namespace tallvane::api::testing
