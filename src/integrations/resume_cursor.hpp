// integrations — the forms of a stored cursor that continue a read a run
// left unfinished (cut short at its page cap, or stopped by a failed page),
// and the one answer on which such a read begins again from the top.
//
// A connector's cursor is either a plain one (a time, an id: the next run
// reads what changed since) or one of these resume forms: the web shops'
// and the CRMs' "resume:...", a newest-first sweep's "sweep:...", a bank
// feed's "feed-page:...", or a second list's position appended as
// "|<list>-from:<position>". While the stored cursor has such a form, the
// integration has more to fetch.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"

namespace tallvane::integrations {

inline constexpr std::string_view kResumePrefix = "resume:";          // web shops, CRMs
inline constexpr std::string_view kSweepResumePrefix = "sweep:";      // newest-first lists
inline constexpr std::string_view kFeedResumePrefix = "feed-page:";   // bank feeds
inline constexpr std::string_view kListResumeMarker = "-from:";       // "|<list>-from:"

// True while `cursor` continues a read: the next run goes on from its
// position, so there is more to fetch.
bool cursor_continues_read(const std::optional<std::string>& cursor);

// Whether the service answered the request that carried a stored position
// as one it does not know (400, 404 or 410): only then does a resumed read
// begin again from the top. Any other failure (429, a server error, a
// time-out, a refused key) keeps the stored position for the next run.
bool position_unknown_status(int status);
bool position_unknown_answer(const http::ClientResult& answer);

}  // namespace tallvane::integrations
