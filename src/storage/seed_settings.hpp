// The catalogue of installation-wide default settings and its seeding into
// company `default`. Seeding never overwrites a stored row, so a value an
// administrator changed survives every start. Called by start-up only.
// The catalogue is constant data; seeding needs the Connection to itself.
#pragma once

#include <array>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::storage {

struct DefaultSetting {
  std::string_view key;
  std::string_view value;  // always text; "" when unset
  std::string_view description;
};

// In seeding order; 83 distinct keys.
extern const std::array<DefaultSetting, 94> DEFAULT_SETTINGS;

// Settings whose save needs `admin.settings` in company `default`, whatever
// company they are saved for: they name a program the server runs, an address
// it calls, a folder it writes into, a secret, or a switch of the whole
// installation. Byte-wise prefix and exact-key tests; a prefix also covers
// every longer key ("backup_" covers "backup_enabled"), a shorter key never
// matches ("document_storage" is not admin-only).
inline constexpr std::array<std::string_view, 13> kAdminOnlySettingPrefixes = {
    "smtp_",           "mailbox_imap_",     "backup_",      "document_storage_path",
    "browser_path",    "pavro_service_url", "kvk_api_key",  "kvk_api_url",
    "ocr_binary_path", "auto_lock_",        "company_size", "ui_complexity",
    "integration_base_url_"};
inline constexpr std::array<std::string_view, 4> kAdminOnlySettingKeys = {
    "company_mode", "single_user_mode", "integrations_master_key",
    "integrations_mock_base_url_allowed"};
bool is_admin_only_setting(std::string_view key);

// Settings of the whole installation: every reader takes them from company
// `default`, so they are also saved there and shown from there for any
// company (a row of another company would never be read). Each is admin-only.
bool is_installation_wide_setting(std::string_view key);

// A company's own settings (its mailbox, weekly summary, accountant, name,
// VAT and chamber-of-commerce numbers,
// approver notices, booking-check switches and
// ledger-check results): read for that company alone,
// never from company `default`'s row.
// `company_own_setting_default` is what a company without its own row has:
// the catalogue's value, or the readers' built-in default.
bool is_company_own_setting(std::string_view key);
std::string_view company_own_setting_default(std::string_view key);

// INSERT OR IGNORE of every catalogue row for company `default`, and of a
// mailbox filter mode for every company (as the schema does), in one
// transaction, also of a company whose long write is registered (no long
// write keeps settings; pass_long_write_guards). REQUIRES: company
// `default` exists (its settings trigger refuses rows otherwise). An error
// leaves nothing of this step written.
Result<void> seed_settings(Connection& conn);

}  // namespace tallvane::storage
