// groups records — what travels over /api/v1/groups: the two query records,
// the five change bodies (objects, or arrays in field order), and the three
// answer items built from identity's group records and from the permission catalogue. An optional
// text given as null counts as absent.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records/id_payload.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "identity/groups.hpp"

namespace tallvane::api::routes::groups {

struct GroupIdQuery {
  std::string id;
  std::optional<std::string> company_id;
};
core::query::Result<GroupIdQuery> read_GroupIdQuery(std::string_view raw_query);

struct CreatePayload {
  std::optional<std::string> company_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;  // absent: empty
};

// A name or description that is none leaves the stored value unchanged.
struct UpdatePayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

using api::IdPayload;

struct SetPermissionsPayload {
  std::optional<std::string> company_id;
  std::string group_id;
  std::vector<std::string> permissions;  // the group's complete new set
};

struct UserGroupPayload {
  std::optional<std::string> company_id;
  std::string group_id;
  std::string user_id;
};

core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v);
core::json::Result<UpdatePayload> read_UpdatePayload(core::json::Value v);
using api::read_IdPayload;
core::json::Result<SetPermissionsPayload> read_SetPermissionsPayload(core::json::Value v);
core::json::Result<UserGroupPayload> read_UserGroupPayload(core::json::Value v);

// A group of the list, with its member and key counts.
core::json::Json group_summary_to_json(const identity::GroupSummary& group);

// One group with its keys and members.
core::json::Json group_details_to_json(const identity::GroupDetails& group);

// The whole permission catalogue, in catalogue order.
core::json::Json permission_catalogue_to_json();

}  // namespace tallvane::api::routes::groups
