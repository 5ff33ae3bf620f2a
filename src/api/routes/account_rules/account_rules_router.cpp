/*
 * Mounts the account-rule handlers on their routes and gives them the access checks they share.
 * Each check hands a refusal back as a finished response, so a handler returns it as it stands and
 * goes no further. The company checks yield the resolved company id, and callers carry on with
 * that id instead of the text the request held. Nothing is kept between requests.
 */
#include "api/routes/account_rules/account_rules_router.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::account_rules {

std::optional<http::Response> refuse_global_rule_write(const AppState& state,
                                                       const http::Request& request) {
  auto ok = permissions::require_session_permission(state, request, kGlobalRulesKey);
  if (!ok) return error_response(std::move(ok.error()));
  return std::nullopt;
}

std::expected<std::string, http::Response> rules_company(
    const AppState& state, const http::Request& request, std::optional<std::string_view> company,
    std::optional<std::string_view> permission) {
  auto resolved = authorise(state, request, company, permission);
  if (!resolved) return std::unexpected(error_response(std::move(resolved.error())));
  return std::move(*resolved);
}

// `company_id` is read and written: on success it holds the resolved id, on a refusal it keeps
// what the body said. An empty result means the body may be written.
std::optional<http::Response> authorise_rule_body(const AppState& state,
                                                  const http::Request& request,
                                                  std::string_view scope,
                                                  std::optional<std::string>& company_id) {
  if (scope == "global") {
    if (auto refused = refuse_global_rule_write(state, request)) return refused;
  }
  if (company_id) {
    // A body of scope "global" that also names a company passes the global check above and is then
    // resolved here with no permission key; "company" asks for `ledger.manage` as well.
    const std::optional<std::string_view> key =
        scope == "company" ? std::optional<std::string_view>(kRulesManageKey) : std::nullopt;
    auto company = rules_company(state, request, *company_id, key);
    if (!company) return std::move(company.error());
    company_id = std::move(*company);
  }
  return std::nullopt;
}

std::expected<std::string, http::Response> authorise_rule_target(
    const AppState& state, const http::Request& request,
    const std::optional<std::string>& company_id, bool allow_global) {
  // The global check is added to the company check and does not replace it, so a caller with
  // `allow_global` set needs both rights.
  if (allow_global) {
    if (auto refused = refuse_global_rule_write(state, request)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return rules_company(state, request, view_of(company_id), kRulesManageKey);
}

std::expected<std::int64_t, http::Response> rule_path_id(const http::Request& request) {
  // An absent `id` becomes empty text and takes the same path through the parser as a malformed
  // one. For "abc" the answer reads: Cannot parse `abc` to a `i64`.
  const std::string raw(request.param("id").value_or(""));
  auto id = core::query::parse_integer<std::int64_t>(raw);
  if (!id) {
    return std::unexpected(
        http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`"));
  }
  return *id;
}

http::Response created_rule_answer(std::int64_t id) {
  core::json::Json body = core::json::Json::object();
  body["id"] = id;
  return http::Response::json_text(201, core::json::dump(body));
}

http::Router build_account_rules_router(const SharedState& state) {
  http::Router r;
  r.get("/suggestions", with_state(state, list_suggestion_rules));
  r.post("/suggestions", with_state(state, create_suggestion_rule));
  // The name after the colon must stay `id`, since rule_path_id looks the parameter up by that
  // name.
  r.put("/suggestions/:id", with_state(state, update_suggestion_rule));
  r.del("/suggestions/:id", with_state(state, delete_suggestion_rule));
  r.get("/exclusions", with_state(state, list_exclusion_rules));
  r.post("/exclusions", with_state(state, create_exclusion_rule));
  r.put("/exclusions/:id", with_state(state, update_exclusion_rule));
  r.del("/exclusions/:id", with_state(state, delete_exclusion_rule));
  r.post("/promote-to-global", with_state(state, promote_account_rules_to_global));
  r.post("/copy-from-company", with_state(state, copy_account_rules_from_company));
  r.get("/export", with_state(state, export_account_rules));
  r.post("/import", with_state(state, import_account_rules));
  r.post("/restore-defaults", with_state(state, restore_default_account_rules));
  return r;
}

}  // namespace tallvane::api::routes::account_rules
