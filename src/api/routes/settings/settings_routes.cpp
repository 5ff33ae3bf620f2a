// GET "/" (list_settings), POST "/" (save_setting), GET "/get" (get_setting).
//
// What a company is shown for a key: the company's own row over company
// `default`'s, except that installation-wide keys always show company
// `default`'s (nothing reads another company's row of them), and a company's
// own mail settings show its own row or their built-in default, never company
// `default`'s. Secret values leave only as the mask "__KEEP__" (or empty);
// saving the mask back leaves the stored secret as it is. Secrets are stored
// sealed under the master key; the master key itself lives in its key file
// and is neither listed nor saved here.
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/settings/settings_config_env.hpp"
#include "api/routes/settings/settings_router.hpp"
#include "companies/fiscal_start_month.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "storage/seed_settings.hpp"
#include "storage/settings.hpp"
#include "storage/users.hpp"
#include "storage/validation.hpp"

namespace tallvane::api::routes::settings {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kSecretMask = "__KEEP__";
constexpr std::string_view kSettingsAdminKey = "admin.settings";

struct SettingQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> key;
};

core::query::Result<SettingQuery> read_setting_query(std::string_view raw) {
  SettingQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("key", q.key);
  return r.read(raw, q);
}

struct SaveSettingBody {
  std::optional<std::string> company_id;
  std::string key;
  std::string value;
  std::optional<std::string> description;
};

core::json::Result<SaveSettingBody> read_save_setting_body(core::json::Value v) {
  SaveSettingBody b;
  core::json::RecordReader r("SaveSettingBody");
  r.optional("company_id", b.company_id);
  r.required("key", b.key);
  r.required("value", b.value);
  r.optional("description", b.description);
  return r.read(v, b);
}

bool is_masked_setting(std::string_view key) {
  return storage::is_sealed_setting(key) || key == storage::kLegacyMasterKeySetting;
}

// The settings whose value names an address the server calls, or one that
// its mails send clients to.
bool is_outbound_url_setting(std::string_view key) {
  return key == "update_check_url" || key == "kvk_api_url" || key == "pavro_service_url" ||
         key == "public_base_url" || key.starts_with("integration_base_url_");
}

std::string masked_setting_value(std::string_view key, std::string value) {
  if (is_masked_setting(key) && !value.empty()) return std::string(kSecretMask);
  return value;
}

// The value a company is shown, from its own row and company `default`'s.
std::string shown_setting_value(std::string_view company, std::string_view key,
                                const std::optional<std::string>& own,
                                const std::optional<std::string>& installation) {
  std::string value;
  if (company == storage::kDefaultCompany || storage::is_installation_wide_setting(key)) {
    value = installation.value_or("");
  } else if (storage::is_company_own_setting(key)) {
    value = own ? *own : std::string(storage::company_own_setting_default(key));
  } else {
    value = own ? *own : installation.value_or("");
  }
  return masked_setting_value(key, std::move(value));
}

Json single_setting_answer(const AppState& state, std::string_view company, std::string_view key) {
  Json out = Json::object();
  out["key"] = std::string(key);
  std::string value;
  if (key != storage::kLegacyMasterKeySetting) {
    if (auto conn = state.db->acquire()) {
      value =
          shown_setting_value(company, key, storage::company_setting_row(**conn, company, key),
                              storage::company_setting_row(**conn, storage::kDefaultCompany, key));
    }
  }
  out["value"] = std::move(value);
  return out;
}

http::Response list_settings(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_setting_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(view_of(q->company_id));
  if (q->key) return json_answer(single_setting_answer(state, company, *q->key));

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = storage::settings_with_defaults(**conn, company);
  if (!rows) return error_response(std::move(rows.error()));
  Json items = Json::array();
  for (storage::SettingWithDefault& row : *rows) {
    if (row.key == storage::kLegacyMasterKeySetting) continue;
    Json item = Json::object();
    item["key"] = row.key;
    item["value"] = shown_setting_value(company, row.key, row.own, row.installation);
    item["description"] = row.description ? Json(std::move(*row.description)) : Json(nullptr);
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response get_setting(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_setting_query);
  if (!q) return std::move(q.error());
  return json_answer(
      single_setting_answer(state, normalize_company(view_of(q->company_id)), q->key.value_or("")));
}

std::optional<std::string_view> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Refusals of a value before anything is stored.
// The longest key, and value, a setting keeps: a key is a name, a value at
// most a key or certificate of a few KiB.
constexpr std::size_t kMaxSettingKeyText = 200;
constexpr std::size_t kMaxSettingValueText = 16 * 1024;

// "error.text_too_long|field=&max=" for the key, the value or the description.
storage::Result<void> check_setting_texts(const SaveSettingBody& body) {
  if (auto ok = storage::check_text_bound("key", body.key, kMaxSettingKeyText); !ok) return ok;
  if (auto ok = storage::check_text_bound("value", body.value, kMaxSettingValueText); !ok) {
    return ok;
  }
  return storage::check_text_bound("description", body.description);
}

storage::Result<void> check_setting_value(std::string_view key, std::string_view value) {
  if (key == "browser_path" &&
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return storage::fail(DomainError::validation("error.settings.invalid_browser_path"));
  }
  if (is_outbound_url_setting(key) && !value.empty()) {
    if (auto allowed = http::check_outbound_url(value); !allowed) {
      return storage::fail(
          DomainError::validation("error.settings.url_not_allowed|key=" + std::string(key)));
    }
  }
  return {};
}

// The key that writing one of a company's mail recipients or mail switches
// needs in that company: who may decide where the company's figures are
// mailed, and whether its mailbox is read. None for any other key.
std::optional<std::string_view> company_mail_setting_key(std::string_view key) {
  if (key.starts_with("mailbox_")) return "integration.manage";
  if (key == "accountant_email" || key == "email_on_period_close" ||
      key.starts_with("weekly_summary_")) {
    return kSettingsAdminKey;
  }
  return std::nullopt;
}

// A company's mail recipients and switches are written only by a signed-in
// user holding their key in that company; never with an API key, never by a
// client-portal user, whatever groups are given to them.
storage::Result<void> check_company_mail_setting(const AppState& state,
                                                 const http::Request& request,
                                                 std::string_view company, std::string_view key) {
  const std::optional<std::string_view> needed = company_mail_setting_key(key);
  if (!needed || state.single_user) return {};
  const auto refused = [] {
    return storage::fail(DomainError::validation("error.permission_denied"));
  };
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  if (!caller) return storage::fail(DomainError::validation("error.unauthorized"));
  if (caller->key_company) return refused();
  // An installation administrator sets them for any company; others need
  // the key in the company itself.
  const bool installation_admin =
      permissions::require_session_permission(state, request, kSettingsAdminKey).has_value();
  if (installation_admin) return {};
  if (auto held = permissions::require_permission(state, request, company, *needed); !held) {
    return held;
  }
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto client = storage::is_client_portal_user(**conn, caller->user_id, company);
  if (!client) return std::unexpected(std::move(client.error()));
  if (*client) return refused();
  return {};
}

http::Response save_setting(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_save_setting_body);
  if (!body) return std::move(body.error());
  auto q = read_query_record(request, read_setting_query);
  if (!q) return std::move(q.error());

  std::optional<std::string_view> requested = non_blank(body->company_id);
  if (!requested) requested = non_blank(q->company_id);
  auto context_company = resolve_request_context(state, request, requested);
  if (!context_company) return error_response(std::move(context_company.error()));

  if (auto ok = check_setting_texts(*body); !ok) return error_response(std::move(ok.error()));
  const std::string& key = body->key;
  // Installation-wide keys are read from company `default` alone: saved there.
  const std::string company = storage::is_installation_wide_setting(key)
                                  ? std::string(storage::kDefaultCompany)
                                  : std::move(*context_company);
  // Company `default`'s rows are every company's defaults.
  if (storage::is_admin_only_setting(key) || company == storage::kDefaultCompany) {
    auto allowed = permissions::require_session_permission(state, request, kSettingsAdminKey);
    if (!allowed) return error_response(std::move(allowed.error()));
  }
  if (auto allowed = check_company_mail_setting(state, request, company, key); !allowed) {
    return error_response(std::move(allowed.error()));
  }
  if (key == storage::kLegacyMasterKeySetting) {
    return error_response(DomainError::validation("error.settings.key_not_stored|key=" + key));
  }
  if (auto checked = check_setting_value(key, body->value); !checked) {
    return error_response(std::move(checked.error()));
  }

  Json out = Json::object();
  out["status"] = "saved";
  out["key"] = key;
  if (is_masked_setting(key) && body->value == kSecretMask) return json_answer(out);

  std::string stored = body->value;
  if (storage::is_sealed_setting(key) && !stored.empty()) {
    auto sealed = storage::seal_secret_value(company, key, stored);
    if (!sealed) return error_response(std::move(sealed.error()));
    stored = std::move(*sealed);
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The start month moves the calendar stored years and bookings follow:
  // changed only with the periods it touches, or refused.
  auto written = key == "fiscal_year_start_month"
                     ? companies::save_fiscal_start_month(**conn, company, std::move(stored),
                                                          std::move(body->description))
                     : storage::setting_put(**conn, company, key, std::move(stored),
                                            std::move(body->description));
  if (!written) return error_response(std::move(written.error()));

  if (key == "browser_path") {
    if (auto synced = sync_setting_to_config_env(key, body->value); !synced) {
      core::log::get("tallvane").warn("Could not sync {} to config.env: {}", key, synced.error());
    }
  }
  return json_answer(out);
}

}  // namespace

void add_settings_routes(http::Router& router, const SharedState& state) {
  router.get("/", with_state(state, list_settings))
      .post("/", with_state(state, save_setting))
      .get("/get", with_state(state, get_setting));
}

}  // namespace tallvane::api::routes::settings
