// The answer a write gets while a long write of its company runs, checked in
// one place for every API test that meets it.
// Thread-safety: pure function.
#pragma once

#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::testing {

// Whether `r` is the coded try-again-later that names the caller's own
// company `company` as the one whose long write runs: 503
// "error.long_write.running" with the running write's kind and start, and
// Retry-After.
inline bool refused_by_long_write(const http::ClientResponse& r, const std::string& company) {
  if (r.status != 503 || !r.headers.get("retry-after")) return false;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!j.is_object() || j.value("error_key", "") != "error.long_write.running") return false;
  const nlohmann::ordered_json params = j.value("error_params", nlohmann::ordered_json::object());
  return params.value("company_id", "") == company && params.contains("kind") &&
         params.contains("started_at");
}

// Whether `r` is the answer while a long write of `company` stands stopped
// (its undo met a row another write changed): 503
// "error.long_write.stopped" naming the company, the write's kind, its start
// and why it stopped, with a Retry-After that promises no quick end.
inline bool refused_by_stopped_long_write(const http::ClientResponse& r,
                                          const std::string& company) {
  if (r.status != 503) return false;
  const auto retry = r.headers.get("retry-after");
  if (!retry || std::atoi(std::string(*retry).c_str()) < 300) return false;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!j.is_object() || j.value("error_key", "") != "error.long_write.stopped") return false;
  const nlohmann::ordered_json params = j.value("error_params", nlohmann::ordered_json::object());
  return params.value("company_id", "") == company && !params.value("kind", "").empty() &&
         !params.value("started_at", "").empty() && !params.value("stopped", "").empty();
}

}  // namespace tallvane::api::testing
