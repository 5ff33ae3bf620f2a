// The program's version, the one text every place that names it reads: the
// start-up log, the status and update answers, the exports and audit files.
#pragma once

#include <string_view>

namespace tallvane::core {

inline constexpr std::string_view kProgramVersion = "0.95.25";

}  // namespace tallvane::core
