// /api/v1/mobile-capture: a receipt photographed on a phone joins the queue
// of incoming receipts as a pending mailbox message in folder "MOBILE" with
// the photo as its one attachment and the user's hints beside it.
// Thread-safety: handlers share the state read-only.
#pragma once

#include "api/module.hpp"

namespace tallvane::api::routes::mobile_capture {

http::Router build_mobile_capture_router(const SharedState& state);

}  // namespace tallvane::api::routes::mobile_capture
