// /api/v1/ocr: reading a receipt into a booking proposal (PDF text layer,
// the pavro service or Tesseract), the OCR status, and the supplier rules
// learnt from booked receipts (learn, list, dismiss, delete). The OCR
// settings are the installation's: only company "default"'s rows count.
// Thread-safety: handlers share the state read-only.
#pragma once

#include <string>
#include <string_view>

#include "api/module.hpp"

namespace tallvane::api::routes::ocr {

http::Router build_ocr_router(const SharedState& state);

// A failure text made fit for an error parameter: first line, no answer
// body, at most 160 characters, "%", "&", "|" and "=" percent-escaped.
std::string ocr_error_param(std::string_view text);

}  // namespace tallvane::api::routes::ocr
