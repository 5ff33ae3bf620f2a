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
extern const std::array<DefaultSetting, 83> DEFAULT_SETTINGS;

// Settings only an administrator (`admin.settings` in company `default`) may
// read or change through the settings screens: they name a program the
// server runs, an address it calls, or a folder it writes into.
inline constexpr std::array<std::string_view, 3> kAdminOnlySettings = {
    "ocr_binary_path", "pavro_service_url", "document_storage_path"};
bool is_admin_only_setting(std::string_view key);

// INSERT OR IGNORE of every catalogue row for company `default`, and of a
// mailbox filter mode for every company (as the schema does), in one
// transaction. REQUIRES: company `default` exists (its settings trigger
// refuses rows otherwise). An error leaves nothing of this step written.
Result<void> seed_settings(Connection& conn);

}  // namespace tallvane::storage
