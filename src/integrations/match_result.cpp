#include "integrations/match_result.hpp"

namespace tallvane::integrations {

using core::json::Json;

std::string_view to_string(MatchConfidence confidence) {
  switch (confidence) {
    case MatchConfidence::High:
      return "high";
    case MatchConfidence::Medium:
      return "medium";
    case MatchConfidence::Low:
      return "low";
    case MatchConfidence::None:
      break;
  }
  return "none";
}

MatchResult no_match_result() {
  MatchResult r;
  r.reasons.push_back(MatchReason{"match.reason.no_match", std::nullopt});
  return r;
}

void to_json(Json& j, const MatchReason& reason) {
  j = Json::object();
  j["i18n_key"] = reason.i18n_key;
  core::json::set_or_null(j, "detail", reason.detail);
}

std::string match_reasons_text(const std::vector<MatchReason>& reasons) {
  Json list = Json::array();
  for (const MatchReason& reason : reasons) list.push_back(reason);
  return core::json::dump(list);
}

}  // namespace tallvane::integrations
