// Reading one setting: the company's own row of `settings`, else the row of
// company `default`, else the caller's fallback. A lookup never fails — a
// database error counts as a missing row — and nothing is cached, so a value
// saved through the settings screens is seen by the next lookup.
// Thread-safety: as the Connection or Pool passed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::storage {

// The company whose rows are every other company's defaults. Compared exactly.
inline constexpr std::string_view kDefaultCompany = "default";

// The stored text is returned unchanged, also when it is empty (an empty value
// does not fall back). A non-text value counts as a missing row.
std::string setting_get(Connection& conn, std::string_view company_id, std::string_view key,
                        std::string_view fallback);

// Same, on a connection borrowed from `pool` for the lookup; when no
// connection can be had, the fallback.
std::string setting_get(Pool& pool, std::string_view company_id, std::string_view key,
                        std::string_view fallback);

// For a caller that reads settings beside other columns in one statement of
// its own: a `value` as these lookups read it (a missing row, NULL or a value
// that is not text gives nullopt), and the answer setting_get gives from the
// company's own row and company `default`'s row of the key, so read.
std::optional<std::string> setting_text(const Value& value);
std::string setting_from(std::string_view company_id, std::optional<std::string> own,
                         std::optional<std::string> installation, std::string_view fallback);

// The company's base (reporting) currency, the one reading every booking,
// draft and match uses: its own setting `base_currency`, else company
// `default`'s, else "EUR"; blanks trimmed, in upper case; an empty value
// reads as "EUR".
std::string base_currency(Connection& conn, std::string_view company_id);
std::string base_currency(Pool& pool, std::string_view company_id);
// The same from the company's own and company `default`'s `base_currency`
// rows as setting_text read them.
std::string base_currency_from(std::string_view company_id, std::optional<std::string> own,
                               std::optional<std::string> installation);

// The company's own row alone, else `fallback`: for a company's own switches,
// recipients and markers, where company `default`'s value must never stand in
// for another company's.
std::string company_setting_get(Connection& conn, std::string_view company_id, std::string_view key,
                                std::string_view fallback);
// The company's own row alone, or nullopt when there is none (or it cannot be
// read): for callers that must tell an absent row from an empty value.
std::optional<std::string> company_setting_row(Connection& conn, std::string_view company_id,
                                               std::string_view key);
std::string company_setting_get(Pool& pool, std::string_view company_id, std::string_view key,
                                std::string_view fallback);

// Writes the company's row of `key` whole (value and description, NULL when
// none), replacing the row that was there.
Result<void> setting_put(Connection& conn, std::string_view company_id, std::string_view key,
                         std::string value, std::optional<std::string> description);

// Every key with a row of the company's own or of company `default`, in key
// order, with both values as stored and the company's description over
// company `default`'s. A non-text value reads as no value.
struct SettingWithDefault {
  std::string key;
  std::optional<std::string> own;
  std::optional<std::string> installation;
  std::optional<std::string> description;
};
Result<std::vector<SettingWithDefault>> settings_with_defaults(Connection& conn,
                                                               std::string_view company_id);

}  // namespace tallvane::storage
