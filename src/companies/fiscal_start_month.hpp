// The change of `fiscal_year_start_month`: the month a company's fiscal year
// begins in. Bookings take their year and period from the setting, periods
// are made from it, so a change after periods or bookings exist would leave
// stored years overlapping or apart under the new calendar. The change is
// therefore made here, in one IMMEDIATE transaction with what it touches:
// a stored year whose periods the new month would cut otherwise is made anew
// when it holds no booking and no closed period; one that does, or a booking
// whose year and period the new month would no longer give its date, refuses
// the change.
// Thread-safety: stateless; REQUIRES the caller's connection to hold no transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::companies {

// Saves `value` as the setting of `company_id` (company `default`: the value
// of every company without one of its own) with `description`. Each company
// whose start month changes by it (as parse_start_month reads the texts) is
// looked at: its stored years whose periods differ from the new calendar's
// are made anew if none of them holds a booking or a closed period. A year
// that does, while its periods were the old calendar's, or any year with a
// booking that fits the old calendar and not the new, refuses the whole
// change, nothing written: the coded validation error
// "error.settings.fiscal_years_in_use|company_id=<id>&years=<y>,<y>&start_month=<n>"
// naming the first such company and its years, ascending.
storage::Result<void> save_fiscal_start_month(storage::Connection& conn,
                                              std::string_view company_id, std::string value,
                                              std::optional<std::string> description);

}  // namespace tallvane::companies
