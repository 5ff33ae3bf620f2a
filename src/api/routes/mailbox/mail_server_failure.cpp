/*
 * Builds the answer for a failed mail server: the reason is shortened first, and that same
 * shortened text fills both the message and its parameter, so the two can't differ.
 */
#include "api/routes/mailbox/mail_server_failure.hpp"

#include <algorithm>

#include "core/json_write.hpp"

namespace tallvane::api::routes::mailbox {

std::string mail_server_reason(std::string_view reason) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; chars < kMailServerReasonChars && bytes < reason.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(reason[bytes]);
    std::size_t len = 1;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
    }
    // Two-byte letters advance by 2, so 300 of them keep 600 bytes. A stray continuation byte
    // counts as one character.
    bytes += len;
  }
  // A sequence broken off at the end can push `bytes` past the text, hence the minimum.
  return std::string(reason.substr(0, std::min(bytes, reason.size())));
}

http::Response mail_server_failure(std::string_view error_key, std::string_view reason) {
  const std::string text = mail_server_reason(reason);
  core::json::Json params = core::json::Json::object();
  params["reason"] = text;
  core::json::Json body = core::json::Json::object();
  body["error"] = text;
  body["error_key"] = std::string(error_key);
  body["error_params"] = std::move(params);
  return http::Response::json_text(502, core::json::dump(body));
}

}  // namespace tallvane::api::routes::mailbox
