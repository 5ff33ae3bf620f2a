// groups records — what travels over /api/v1/groups: the two query records,
// the five change bodies (objects, or arrays in field order), and the three
// answer items built from rows and from the permission catalogue. An optional
// text given as null counts as absent.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "storage/db.hpp"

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

struct IdPayload {
  std::string id;
  std::optional<std::string> company_id;
};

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
core::json::Result<IdPayload> read_IdPayload(core::json::Value v);
core::json::Result<SetPermissionsPayload> read_SetPermissionsPayload(core::json::Value v);
core::json::Result<UserGroupPayload> read_UserGroupPayload(core::json::Value v);

// Rows of the group-list statement (columns id, name, description,
// is_system, created_at, member_count, perm_count) as group summaries: an
// unreadable description is "", an unreadable is_system false, an unreadable
// count 0.
core::json::Json group_row_to_json(const storage::Row& row);

// A member row (id, username, display_name).
core::json::Json group_member_row_to_json(const storage::Row& row);

// The whole permission catalogue, in catalogue order.
core::json::Json permission_catalogue_to_json();

}  // namespace tallvane::api::routes::groups
