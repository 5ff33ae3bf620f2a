#include "api/layers/audit.hpp"

#include <vector>

#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "core/text.hpp"

namespace tallvane::api {

namespace {

constexpr std::string_view kAuditedPrefix = "/api/v1/";
constexpr std::string_view kAnonymousActor = "api-or-anon";

// Segments of the path without its leading "/"s; empty segments count.
std::vector<std::string_view> path_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_audited(std::string_view method, std::string_view path, int status) {
  if (!http::is_change_method(method)) return false;
  if (status < 200 || status > 299) return false;
  if (path.size() < kAuditedPrefix.size() || !path.starts_with(kAuditedPrefix)) return false;
  // Reading the log and signing in leave no trail of their own here.
  return !path.starts_with("/api/v1/audit") && !path.starts_with("/api/v1/auth");
}

audit::AuditRecord request_audit_record(std::string_view method, std::string_view path,
                                        std::string_view query,
                                        std::optional<std::string> user_id) {
  const std::vector<std::string_view> segments = path_segments(path);
  audit::AuditRecord record;
  record.company_id = requested_company(query);
  record.user_id = std::move(user_id);
  record.action = std::string(method);
  record.entity_type = segments.size() > 2 ? std::string(segments[2]) : std::string();
  record.entity_id = segments.size() > 3 ? std::string(segments[3]) : std::string("-");
  std::string details;
  details.reserve(method.size() + path.size() + 2 + 120);
  details.append(method).append(" ").append(path).append("?");
  details.append(core::truncate_chars(query, 120));
  record.details = std::move(details);
  return record;
}

http::Response audit_trail_middleware(const AppState& state, http::Request& request,
                                      const http::Next& next) {
  const bool change = http::is_change_method(request.method);
  if (!change || !state.audit) return next(request);
  // Taken before the handler runs: it may consume the request.
  std::string method = request.method;
  std::string path = request.path;
  std::string query = request.query;
  // Requests the authentication layer admitted without a caller (public
  // paths) are marked as such rather than left blank.
  std::optional<std::string> user = current_user_id(request);
  if (!user) user = std::string(kAnonymousActor);
  // The company the authentication layer checked: a body may name it where
  // the query does not, and the entry belongs to that company, not `default`.
  const AuthIdentity* identity = identity_of(request);
  std::string company = identity != nullptr ? identity->checked_company : std::string();

  http::Response response = next(request);
  if (is_audited(method, path, response.status)) {
    audit::AuditRecord record = request_audit_record(method, path, query, std::move(user));
    if (!company.empty()) record.company_id = std::move(company);
    if (const auto* moved = request.extension<AuditedCompany>()) record.company_id = moved->id;
    state.audit->submit(std::move(record));
  }
  return response;
}

http::Layer audit_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    return audit_trail_middleware(*state, request, next);
  };
}

}  // namespace tallvane::api
