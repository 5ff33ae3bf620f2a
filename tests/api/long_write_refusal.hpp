// The answer a write gets while a long write of its company runs, checked in
// one place for every API test that meets it.
// Thread-safety: pure function.
#pragma once

#include <string>

#include "core/json.hpp"
#include "http_client/client.hpp"
#include "storage/long_write.hpp"

namespace tallvane::api::testing {

// Whether `r` is the refusal that names company `company`'s running long write.
inline bool refused_by_long_write(const http::ClientResponse& r, const std::string& company) {
  if (r.status != 409) return false;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!j.is_object() || j.value("error_key", "") != "error.already_exists") return false;
  const nlohmann::ordered_json params = j.value("error_params", nlohmann::ordered_json::object());
  return params.value("entity", "") == storage::kLongWriteEntity &&
         params.value("id", "") == company;
}

}  // namespace tallvane::api::testing
