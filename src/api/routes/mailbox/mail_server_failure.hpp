// The answer when an outside mail or IMAP server failed a request: 502 with
// the coded error body of the frame, the server's own reason (its first 300
// characters) in the text and in the parameter `reason`. A failure of the
// server we talk to is no failure of our storage, so it is never answered as
// 500. Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace tallvane::api::routes::mailbox {

inline constexpr std::size_t kMailServerReasonChars = 300;

// The first kMailServerReasonChars characters of `reason`, never cut inside
// a UTF-8 sequence.
std::string mail_server_reason(std::string_view reason);

// 502 {"error": reason, "error_key": key, "error_params": {"reason": reason}}.
http::Response mail_server_failure(std::string_view error_key, std::string_view reason);

}  // namespace tallvane::api::routes::mailbox
