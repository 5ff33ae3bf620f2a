// Status codes as messages quote them: the standard reason phrases, shared by
// the server's answers and the outgoing client's callers.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::http {

// The standard reason phrase of a status code ("Not Found"); "Unknown" for a
// code that has none.
std::string_view reason_phrase(int status);
// The status as messages quote it: "404 Not Found", or "299 <unknown status
// code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace tallvane::http
