// A receipt photographed on a phone: it joins the queue of incoming receipts
// as a pending mailbox message in folder "MOBILE" with the photo as its one
// attachment and the user's hints beside it. The rules its file must meet,
// and its storage. Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "documents/document_files.hpp"
#include "storage/db.hpp"

namespace tallvane::documents {

inline constexpr std::size_t kMaxCaptureBytes = 10'485'760;  // 10 MiB

// Declared types a capture may carry: "image/..." (ASCII case-insensitive),
// or exactly "application/pdf" or "application/octet-stream".
bool is_capture_content_type_allowed(std::string_view content_type);

// The declared type must not contradict the bytes: a PDF declared as an
// image, or an image of another kind, is refused like an unknown format.
bool declared_type_fits(std::string_view declared, DocumentFormat format);

// A text as the audit details show an optional value: None, or
// Some("...") with quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& value);

struct MobileCapture {
  std::string file;
  std::string filename = "bon.jpg";
  std::string content_type = "application/octet-stream";
  std::string currency = "EUR";
  std::optional<std::string> amount;
  std::optional<std::string> category;
  std::optional<std::string> receipt_date;
  std::optional<std::string> notes;
};

// The message, its attachment and the capture's hints in one transaction,
// then the audit entry; returns the message's id. The message's uid is the
// capture time in milliseconds, moved past any uid the folder already holds
// so two captures in one millisecond both land. The sender is the user, or
// "mobile" without one.
storage::Result<std::int64_t> store_mobile_capture(storage::Connection& conn,
                                                   std::string_view company,
                                                   const MobileCapture& capture,
                                                   const std::optional<std::string>& user,
                                                   const core::Timestamp& now);

}  // namespace tallvane::documents
