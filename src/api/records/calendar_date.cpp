/*
 * Builds or parses calendar dates and turns failures into storage validation errors, so handlers
 * can return them unchanged.
 */
#include "api/records/calendar_date.hpp"

#include <utility>

namespace tallvane::api::records {

storage::Result<core::Date> date_from_ymd(std::int32_t year, std::uint32_t month,
                                          std::uint32_t day) {
  auto date = core::date_from_ymd(year, month, day);
  if (!date) return storage::fail(storage::DomainError::validation(std::move(date.error())));
  return *date;
}

storage::Result<core::Date> query_date(std::string_view field, std::string_view text) {
  auto date = core::Date::parse(text);
  // With field "from", unreadable text gives "error.invalid_date|field=from", which tells the
  // client which parameter to correct.
  if (!date) {
    return storage::fail(
        storage::DomainError::validation("error.invalid_date|field=" + std::string(field)));
  }
  return *date;
}

storage::Result<std::optional<core::Date>> optional_query_date(
    std::string_view field, const std::optional<std::string>& text) {
  // Only absence skips parsing; a parameter present with empty text still goes through query_date.
  if (!text) return std::optional<core::Date>();
  auto date = query_date(field, *text);
  if (!date) return std::unexpected(std::move(date.error()));
  return std::optional<core::Date>(*date);
}

}  // namespace tallvane::api::records
