#include "api/records/calendar_date.hpp"

namespace tallvane::api::records {

storage::Result<core::Date> date_from_ymd(std::int32_t year, std::uint32_t month,
                                          std::uint32_t day) {
  auto date = core::date_from_ymd(year, month, day);
  if (!date) return storage::fail(storage::DomainError::validation(std::move(date.error())));
  return *date;
}

}  // namespace tallvane::api::records
