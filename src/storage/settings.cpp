#include "storage/settings.hpp"

#include <optional>
#include <variant>

namespace tallvane::storage {

namespace {

// A row's value, or nothing when there is no row, the query failed, or the
// stored value is not text (only an outside tool could store one).
std::optional<std::string> read_value(Connection& conn, std::string_view sql,
                                      std::vector<Value> params) {
  auto row = conn.query_one(sql, params);
  if (!row || !row->has_value()) return std::nullopt;
  const Value& v = (*row)->at(0);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

}  // namespace

std::string setting_get(Connection& conn, std::string_view company_id, std::string_view key,
                        std::string_view fallback) {
  if (auto own = read_value(conn, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                            {std::string(company_id), std::string(key)})) {
    return *std::move(own);
  }
  if (company_id == kDefaultCompany) return std::string(fallback);
  if (auto dflt =
          read_value(conn, "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1",
                     {std::string(key)})) {
    return *std::move(dflt);
  }
  return std::string(fallback);
}

std::string setting_get(Pool& pool, std::string_view company_id, std::string_view key,
                        std::string_view fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::string(fallback);
  return setting_get(**conn, company_id, key, fallback);
}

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

}  // namespace tallvane::storage
