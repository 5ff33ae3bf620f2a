// kor module — the small-business scheme (KOR) of a company under
// /api/v1/kor: its status (revenue of a year on the 8xxx accounts against the
// threshold, with a warning level) and switching it on and off. The scheme's
// state is the company's own settings `kor_enabled`, `kor_start_date` and
// `kor_threshold`; another company's rows never count. Changes need
// `admin.settings` in the company and are written in one transaction.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string>

#include "api/app_state.hpp"
#include "core/decimal.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::kor {

http::Router build_kor_router(const SharedState& state);

// The figures of the status answer from the settings and the year's revenue
// (credits minus debits): percentage of the threshold rounded to one decimal
// (half to even), room left ("0" when none), and the warning level.
struct KorFigures {
  std::string pct_of_threshold;
  std::string remaining;
  std::string warning_level;
};
KorFigures kor_figures(bool enabled, const core::Decimal& threshold, const core::Decimal& revenue);

}  // namespace tallvane::api::routes::kor
