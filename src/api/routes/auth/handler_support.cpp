#include "api/routes/auth/handler_support.hpp"

#include "api/request_context.hpp"
#include "audit/audit_store.hpp"
#include "core/logging.hpp"

namespace tallvane::api::routes::auth {

void audit(storage::Connection& conn, std::string_view company_id, std::string_view action,
           std::string_view entity_type, std::string_view entity_id,
           std::optional<std::string_view> details) {
  audit::AuditRecord record;
  record.company_id = std::string(company_id);
  record.action = std::string(action);
  record.entity_type = std::string(entity_type);
  record.entity_id = std::string(entity_id);
  if (details) record.details = std::string(*details);
  if (auto r = audit::insert_audit_record(conn, record); !r) {
    TV_WARN("tallvane::auth", "Audit entry {} for {} {} not written: {}", action, entity_type,
            entity_id, r.error().display());
  }
}

core::json::Json user_json(std::string_view id, std::string_view username,
                           std::string_view display_name, const std::vector<std::string>& groups,
                           const std::vector<std::string>& companies,
                           std::optional<std::string_view> locale) {
  core::json::Json user = core::json::Json::object();
  user["id"] = std::string(id);
  user["username"] = std::string(username);
  user["display_name"] = std::string(display_name);
  user["groups"] = groups;
  user["companies"] = companies;
  if (locale) user["locale"] = std::string(*locale);
  return user;
}

std::array<std::string, 2> sign_in_keys(const http::Request& request, std::string_view account) {
  return {client_address(request), "user:" + std::string(account)};
}

}  // namespace tallvane::api::routes::auth
