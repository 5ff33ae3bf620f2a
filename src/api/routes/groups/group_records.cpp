/*
 * Translates between the wire form of the groups API and its records. Each reader binds the
 * members of a fresh record to field names on a RecordReader, and the closing `read` fills them or
 * yields an error. The writers go the other way, copying identity's records and the permission
 * catalogue into JSON objects. Only the form of the input is settled here; whether a group, user
 * or key exists is left to the code that receives the record.
 */
#include "api/routes/groups/group_records.hpp"

#include "storage/permission_catalogue.hpp"

namespace tallvane::api::routes::groups {

// `id=g1&company_id=c1` fills both fields; `id=g1` alone leaves the company open, and a query
// without `id` is refused.
core::query::Result<GroupIdQuery> read_GroupIdQuery(std::string_view raw_query) {
  GroupIdQuery q;
  core::query::RecordReader r;
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v) {
  CreatePayload r;
  core::json::RecordReader reader("CreatePayload");
  // The fields are registered in the order of the struct, which is also the order of a body sent
  // as an array: company, name, description, permissions.
  reader.optional("company_id", r.company_id);
  reader.required("name", r.name);
  reader.optional("description", r.description).has_default();
  reader.with_default("permissions", r.permissions, std::vector<std::string>{});
  return reader.read(v, r);
}

// Here `id` comes before `company_id`, whereas the other bodies read in these functions start with
// the company; an array body has to follow that, as in `["g1", "c1", "Sales", "Sales team"]`.
core::json::Result<UpdatePayload> read_UpdatePayload(core::json::Value v) {
  UpdatePayload r;
  core::json::RecordReader reader("UpdatePayload");
  reader.required("id", r.id);
  reader.optional("company_id", r.company_id).has_default();
  reader.optional("name", r.name).has_default();
  reader.optional("description", r.description).has_default();
  return reader.read(v, r);
}

core::json::Result<SetPermissionsPayload> read_SetPermissionsPayload(core::json::Value v) {
  SetPermissionsPayload r;
  core::json::RecordReader reader("SetPermissionsPayload");
  reader.optional("company_id", r.company_id);
  reader.required("group_id", r.group_id);
  // Required, because the list replaces the group's whole set: a forgotten field is refused
  // instead of being read as "no keys". A new group has nothing to lose, so CreatePayload defaults
  // to empty.
  reader.required("permissions", r.permissions);
  return reader.read(v, r);
}

// Serves both adding and removing a member; the path alone decides which of the two happens.
core::json::Result<UserGroupPayload> read_UserGroupPayload(core::json::Value v) {
  UserGroupPayload r;
  core::json::RecordReader reader("UserGroupPayload");
  reader.optional("company_id", r.company_id);
  reader.required("group_id", r.group_id);
  reader.required("user_id", r.user_id);
  return reader.read(v, r);
}

core::json::Json group_summary_to_json(const identity::GroupSummary& group) {
  core::json::Json item = core::json::Json::object();
  item["id"] = group.id;
  item["name"] = group.name;
  item["description"] = group.description;
  item["is_system"] = group.is_system;
  item["created_at"] = group.created_at;
  item["member_count"] = group.member_count;
  item["permission_count"] = group.permission_count;
  return item;
}

// Unlike the summary, this carries the keys and members themselves and no counts. A group without
// members gives an empty array.
core::json::Json group_details_to_json(const identity::GroupDetails& group) {
  core::json::Json members = core::json::Json::array();
  for (const identity::GroupMember& member : group.members) {
    core::json::Json item = core::json::Json::object();
    item["id"] = member.id;
    item["username"] = member.username;
    item["display_name"] = member.display_name;
    members.push_back(std::move(item));
  }
  core::json::Json body = core::json::Json::object();
  body["id"] = group.id;
  body["name"] = group.name;
  body["description"] = group.description;
  body["is_system"] = group.is_system;
  body["created_at"] = group.created_at;
  body["permissions"] = group.permissions;
  body["members"] = std::move(members);
  return body;
}

core::json::Json permission_catalogue_to_json() {
  core::json::Json items = core::json::Json::array();
  for (const storage::PermissionDef& def : storage::ALL_PERMISSIONS) {
    core::json::Json item = core::json::Json::object();
    item["key"] = std::string(def.key);
    // The member ends in an underscore because `namespace` is a C++ keyword; the JSON key has
    // none.
    item["namespace"] = std::string(def.namespace_);
    item["description"] = std::string(def.description);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tallvane::api::routes::groups
