/*
 * Looks up, writes and lists rows of the settings table. Single lookups go through read_value,
 * which turns every failure into a missing value, so they return plain strings or optionals and no
 * error. The setting_get path tries the company's row, then company `default`'s, and leaves the
 * choice to setting_from; the company_setting_get path stops after the company's own row. The base
 * currency functions tidy up what the first path yields. Only setting_put and
 * settings_with_defaults report database errors to their caller.
 */
#include "storage/settings.hpp"

#include <optional>
#include <variant>

#include "core/text.hpp"

namespace tallvane::storage {

namespace {

// A row's value, or nothing when there is no row, the query failed, or the
// stored value is not text (only an outside tool could store one).
std::optional<std::string> read_value(Connection& conn, std::string_view sql,
                                      std::vector<Value> params) {
  auto row = conn.query_one(sql, params);
  if (!row || !row->has_value()) return std::nullopt;
  return setting_text((*row)->at(0));
}

}  // namespace

std::optional<std::string> setting_text(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

std::string setting_from(std::string_view company_id, std::optional<std::string> own,
                         std::optional<std::string> installation, std::string_view fallback) {
  if (own) return *std::move(own);
  // Company `default` has no further level to fall back to, so `installation` is ignored for it.
  // With no own row and "USD" as the installation value, another company gets "USD", while
  // `default` gets the fallback.
  if (company_id == kDefaultCompany || !installation) return std::string(fallback);
  return *std::move(installation);
}

std::string setting_get(Connection& conn, std::string_view company_id, std::string_view key,
                        std::string_view fallback) {
  auto own = read_value(conn, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                        {std::string(company_id), std::string(key)});
  std::optional<std::string> installation;
  // The second query runs only when its answer can matter: an own value, even an empty one,
  // already decides, and for company `default` it would read the same row again.
  if (!own && company_id != kDefaultCompany) {
    installation =
        read_value(conn, "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1",
                   {std::string(key)});
  }
  return setting_from(company_id, std::move(own), std::move(installation), fallback);
}

std::string setting_get(Pool& pool, std::string_view company_id, std::string_view key,
                        std::string_view fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::string(fallback);
  return setting_get(**conn, company_id, key, fallback);
}

namespace {

constexpr std::string_view kFallbackBaseCurrency = "EUR";

// Applied after the lookup, so a stored " usd " gives "USD". A value of blanks alone is found as a
// row and therefore passes the lookup's fallback by; the empty check here turns it into "EUR".
std::string base_currency_of(std::string value) {
  std::string code = core::ascii_uppercase(core::trim(value));
  return code.empty() ? std::string(kFallbackBaseCurrency) : code;
}

}  // namespace

std::string base_currency_from(std::string_view company_id, std::optional<std::string> own,
                               std::optional<std::string> installation) {
  return base_currency_of(
      setting_from(company_id, std::move(own), std::move(installation), kFallbackBaseCurrency));
}

std::string base_currency(Connection& conn, std::string_view company_id) {
  return base_currency_of(setting_get(conn, company_id, "base_currency", kFallbackBaseCurrency));
}

std::string base_currency(Pool& pool, std::string_view company_id) {
  return base_currency_of(setting_get(pool, company_id, "base_currency", kFallbackBaseCurrency));
}

// Unlike setting_get, this stops at the first query, so nullopt tells the caller nothing about
// company `default`'s row.
std::optional<std::string> company_setting_row(Connection& conn, std::string_view company_id,
                                               std::string_view key) {
  return read_value(conn, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                    {std::string(company_id), std::string(key)});
}

std::string company_setting_get(Connection& conn, std::string_view company_id, std::string_view key,
                                std::string_view fallback) {
  auto own = company_setting_row(conn, company_id, key);
  return own ? *std::move(own) : std::string(fallback);
}

std::string company_setting_get(Pool& pool, std::string_view company_id, std::string_view key,
                                std::string_view fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::string(fallback);
  return company_setting_get(**conn, company_id, key, fallback);
}

Result<void> setting_put(Connection& conn, std::string_view company_id, std::string_view key,
                         std::string value, std::optional<std::string> description) {
  // Starts as NULL and stays so without a description. Since the whole row is replaced, saving
  // only a new value this way also clears the stored description; a caller that wants to keep it
  // must pass it again.
  Value described = Null{};
  if (description) described = std::move(*description);
  auto written = conn.execute(
      "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
      "VALUES (?1, ?2, ?3, ?4)",
      {std::string(company_id), std::string(key), std::move(value), std::move(described)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<std::vector<SettingWithDefault>> settings_with_defaults(Connection& conn,
                                                               std::string_view company_id) {
  // UNION lists a key once even when both companies have it, and the left joins leave NULL on the
  // side without a row. For company `default` both joins find the same row, so own and
  // installation values are equal. COALESCE passes over only a NULL description; an empty one of
  // the company's own still wins.
  auto rows = conn.query(
      "SELECT s.key, c.value, d.value, COALESCE(c.description, d.description) "
      "FROM (SELECT key FROM settings WHERE company_id = ?1 "
      "UNION SELECT key FROM settings WHERE company_id = 'default') s "
      "LEFT JOIN settings c ON c.company_id = ?1 AND c.key = s.key "
      "LEFT JOIN settings d ON d.company_id = 'default' AND d.key = s.key ORDER BY s.key",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SettingWithDefault> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    out.push_back({row.str(0), row.text(1), row.text(2), row.text(3)});
  }
  return out;
}

}  // namespace tallvane::storage
