// The standard phrases of HTTP status codes, which the server writes on its
// status lines and the outgoing client's callers quote in failure texts.
// Thread-safety: stateless.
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
