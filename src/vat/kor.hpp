// The small-business scheme (KOR) of a company: its status (revenue of a calendar year
// on the 8xxx accounts against the threshold, with a warning level) and
// switching it on and off. The scheme's state is the company's own settings
// `kor_enabled`, `kor_start_date` and `kor_threshold`; company `default`'s
// rows never stand in for another company's.
// Thread-safety: stateless functions over the caller's connection or the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::vat {

inline constexpr std::string_view kKorDefaultThreshold = "20000.00";

// The figures of the status from the settings and the year's revenue
// (credits minus debits): percentage of the threshold rounded to one decimal
// (half to even), room left ("0" when none), and the warning level.
struct KorFigures {
  std::string pct_of_threshold;
  std::string remaining;
  std::string warning_level;
};
KorFigures kor_figures(bool enabled, const core::Decimal& threshold, const core::Decimal& revenue);

struct KorStatus {
  bool enabled = false;
  std::optional<std::string> start_date;  // none when unset or empty
  core::Decimal threshold;                // the default when unset or unreadable
  std::int32_t year = 0;
  core::Decimal revenue;  // posted lines dated in the calendar year on the 8xxx accounts
  KorFigures figures;
};

storage::Result<KorStatus> kor_status(storage::Connection& conn, std::string_view company_id,
                                      std::int32_t year);

// What a switch-on stored.
struct KorSwitch {
  std::string start_date;
  std::string threshold;
};

// Switches the scheme on from `start_date` (none: `today`) with `threshold`
// (none: the default), all three settings in one write, and writes the audit
// row "kor_enable" for `user`. Validation "error.kor.invalid_date" or
// "error.kor.invalid_threshold" before anything is written.
storage::Result<KorSwitch> enable_kor(storage::Pool& pool, std::string_view company_id,
                                      std::optional<std::string> start_date,
                                      std::optional<std::string> threshold, const core::Date& today,
                                      const std::optional<std::string>& user);

// Switches the scheme off and writes the audit row "kor_disable" with the reason.
storage::Result<void> disable_kor(storage::Pool& pool, std::string_view company_id,
                                  const std::optional<std::string>& user,
                                  const std::optional<std::string>& reason);

}  // namespace tallvane::vat
