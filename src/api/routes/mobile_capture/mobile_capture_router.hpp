// /api/v1/mobile-capture: a receipt photographed on a phone joins the queue
// of incoming receipts as a pending mailbox message in folder "MOBILE" with
// the photo as its one attachment and the user's hints beside it.
// Thread-safety: handlers share the state read-only.
#pragma once

#include <string>
#include <string_view>

#include "api/module.hpp"

namespace tallvane::api::routes::mobile_capture {

inline constexpr std::size_t kMaxCaptureBytes = 10'485'760;  // 10 MiB

http::Router build_mobile_capture_router(const SharedState& state);

// Declared types a capture may carry: "image/..." (ASCII case-insensitive),
// or exactly "application/pdf" or "application/octet-stream".
bool is_capture_content_type_allowed(std::string_view content_type);

// A text as the audit details show an optional value: None, or
// Some("...") with quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& value);

}  // namespace tallvane::api::routes::mobile_capture
