// The account-rules module under /api/v1/account-rules: suggestion and
// exclusion rules listed, created, changed and deleted, and exported,
// imported, copied between companies, restored to the built-in defaults and
// promoted to global rules.
//
// Access, besides the frame's check of the query's company:
//   - reading (lists, export, the source of a copy): company access and
//     `report.view` there;
//   - writing a company's rules: `ledger.manage` in that company, resolved
//     through the request context (a company the caller may not use is
//     refused 403 "error.access_denied.company");
//   - writing global rules (a global body, `allow_global`, promote, restore,
//     an import holding a global rule): `admin.settings` in company
//     `default`, for a session or an API key alike (a key acts with its
//     user's keys, in the company it is bound to).
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/routes/account_rules/rule_records.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::account_rules {

inline constexpr std::string_view kRulesViewKey = "report.view";
inline constexpr std::string_view kRulesManageKey = "ledger.manage";
inline constexpr std::string_view kGlobalRulesKey = "admin.settings";

http::Response list_suggestion_rules(const AppState& state, http::Request& request);
http::Response create_suggestion_rule(const AppState& state, http::Request& request);
http::Response update_suggestion_rule(const AppState& state, http::Request& request);
http::Response delete_suggestion_rule(const AppState& state, http::Request& request);

http::Response list_exclusion_rules(const AppState& state, http::Request& request);
http::Response create_exclusion_rule(const AppState& state, http::Request& request);
http::Response update_exclusion_rule(const AppState& state, http::Request& request);
http::Response delete_exclusion_rule(const AppState& state, http::Request& request);

http::Response promote_account_rules_to_global(const AppState& state, http::Request& request);
http::Response copy_account_rules_from_company(const AppState& state, http::Request& request);
http::Response export_account_rules(const AppState& state, http::Request& request);
http::Response import_account_rules(const AppState& state, http::Request& request);
http::Response restore_default_account_rules(const AppState& state, http::Request& request);

http::Router build_account_rules_router(const SharedState& state);

// --- shared by the handlers ---------------------------------------------

// The global write check: `admin.settings` in company `default`; the refusal
// as its answer.
std::optional<http::Response> refuse_global_rule_write(const AppState& state,
                                                       const http::Request& request);

// The company the request names, resolved through the request context, with
// `permission` there when one is given; the refusal as its answer.
std::expected<std::string, http::Response> rules_company(
    const AppState& state, const http::Request& request, std::optional<std::string_view> company,
    std::optional<std::string_view> permission);

// The access of a rule body about to be written: a global rule needs the
// global write check; a named company is resolved (with `ledger.manage` for
// a company rule) and `company_id` becomes the resolved id.
std::optional<http::Response> authorise_rule_body(const AppState& state,
                                                  const http::Request& request,
                                                  std::string_view scope,
                                                  std::optional<std::string>& company_id);

// The access of a change or deletion by id: `allow_global` needs the global
// write check; the query's company (whose rule may be matched) is resolved
// with `ledger.manage`. Gives the resolved company.
std::expected<std::string, http::Response> authorise_rule_target(
    const AppState& state, const http::Request& request,
    const std::optional<std::string>& company_id, bool allow_global);

// The path's `:id` as a signed 64-bit number, else the plain-text 400.
std::expected<std::int64_t, http::Response> rule_path_id(const http::Request& request);

// 201 {"id": id}.
http::Response created_rule_answer(std::int64_t id);

}  // namespace tallvane::api::routes::account_rules
