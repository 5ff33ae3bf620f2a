// /api/v1/ocr: reading a receipt into a booking proposal (PDF text layer,
// the pavro service or Tesseract), the OCR status, and the supplier rules
// learnt from booked receipts (learn, list, dismiss, delete). The OCR
// settings are the installation's: only company "default"'s rows count.
// Thread-safety: handlers share the state read-only.
#pragma once

#include "api/module.hpp"

namespace tallvane::api::routes::ocr {

http::Router build_ocr_router(const SharedState& state);

}  // namespace tallvane::api::routes::ocr
