// kor module — the small-business scheme (KOR) of a company under
// /api/v1/kor: its status (revenue of a year on the 8xxx accounts against the
// threshold, with a warning level) and switching it on and off. The scheme's
// state is the company's own settings `kor_enabled`, `kor_start_date` and
// `kor_threshold`; another company's rows never count. Changes need
// `admin.settings` in the company and are written in one transaction.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::kor {

http::Router build_kor_router(const SharedState& state);

}  // namespace tallvane::api::routes::kor
