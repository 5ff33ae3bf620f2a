/*
 * Tells from a stored cursor's text whether a read is unfinished, and from a status whether its
 * position is refused as unknown.
 */
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations {

bool cursor_continues_read(const std::optional<std::string>& cursor) {
  if (!cursor) return false;
  const std::string_view text = *cursor;
  if (text.starts_with(kResumePrefix) || text.starts_with(kSweepResumePrefix) ||
      text.starts_with(kFeedResumePrefix)) {
    return true;
  }
  // "<cursor>|<list>-from:<position>", the position not empty.
  const std::size_t bar = text.rfind('|');
  if (bar == std::string_view::npos) return false;
  const std::size_t marker = text.find(kListResumeMarker, bar);
  // "t1|bills-from:7" has its marker at 8, and 8 + 6 < 15 holds; without the 7 it is 14 < 14, so
  // false.
  return marker != std::string_view::npos && marker + kListResumeMarker.size() < text.size();
}

bool position_unknown_status(int status) { return status == 400 || status == 404 || status == 410; }

bool position_unknown_answer(const http::ClientResult& answer) {
  return answer && position_unknown_status(answer->status);
}

}  // namespace tallvane::integrations
