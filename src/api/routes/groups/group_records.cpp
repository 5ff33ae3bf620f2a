#include "api/routes/groups/group_records.hpp"

#include "storage/permission_catalogue.hpp"

namespace tallvane::api::routes::groups {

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
  reader.optional("company_id", r.company_id);
  reader.required("name", r.name);
  reader.optional("description", r.description).has_default();
  reader.with_default("permissions", r.permissions, std::vector<std::string>{});
  return reader.read(v, r);
}

core::json::Result<UpdatePayload> read_UpdatePayload(core::json::Value v) {
  UpdatePayload r;
  core::json::RecordReader reader("UpdatePayload");
  reader.required("id", r.id);
  reader.optional("company_id", r.company_id).has_default();
  reader.optional("name", r.name).has_default();
  reader.optional("description", r.description).has_default();
  return reader.read(v, r);
}

core::json::Result<IdPayload> read_IdPayload(core::json::Value v) {
  IdPayload r;
  core::json::RecordReader reader("IdPayload");
  reader.required("id", r.id);
  reader.optional("company_id", r.company_id).has_default();
  return reader.read(v, r);
}

core::json::Result<SetPermissionsPayload> read_SetPermissionsPayload(core::json::Value v) {
  SetPermissionsPayload r;
  core::json::RecordReader reader("SetPermissionsPayload");
  reader.optional("company_id", r.company_id);
  reader.required("group_id", r.group_id);
  reader.required("permissions", r.permissions);
  return reader.read(v, r);
}

core::json::Result<UserGroupPayload> read_UserGroupPayload(core::json::Value v) {
  UserGroupPayload r;
  core::json::RecordReader reader("UserGroupPayload");
  reader.optional("company_id", r.company_id);
  reader.required("group_id", r.group_id);
  reader.required("user_id", r.user_id);
  return reader.read(v, r);
}

core::json::Json group_row_to_json(const storage::Row& row) {
  core::json::Json item = core::json::Json::object();
  item["id"] = row.str(0);
  item["name"] = row.str(1);
  item["description"] = row.text(2).value_or("");
  item["is_system"] = row.integer(3).value_or(0) != 0;
  item["created_at"] = row.str(4);
  item["member_count"] = row.integer("member_count").value_or(0);
  item["permission_count"] = row.integer("perm_count").value_or(0);
  return item;
}

core::json::Json group_member_row_to_json(const storage::Row& row) {
  core::json::Json item = core::json::Json::object();
  item["id"] = row.str(0);
  item["username"] = row.str(1);
  item["display_name"] = row.str(2);
  return item;
}

core::json::Json permission_catalogue_to_json() {
  core::json::Json items = core::json::Json::array();
  for (const storage::PermissionDef& def : storage::ALL_PERMISSIONS) {
    core::json::Json item = core::json::Json::object();
    item["key"] = std::string(def.key);
    item["namespace"] = std::string(def.namespace_);
    item["description"] = std::string(def.description);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tallvane::api::routes::groups
