// The one body of every route that names a record by its text id alone (the
// deletes of groups, analysis dimensions and values): `id` required,
// `company_id` optional (null counts as absent). Also read as a JSON array
// in that order, of one or two elements; an empty array is refused with
// "struct IdPayload with 2 elements".
// Thread-safety: plain value and a stateless function.
#pragma once

#include <optional>
#include <string>

#include "core/json_reader.hpp"

namespace tallvane::api {

struct IdPayload {
  std::string id;
  std::optional<std::string> company_id;
};

core::json::Result<IdPayload> read_IdPayload(core::json::Value v);

}  // namespace tallvane::api
