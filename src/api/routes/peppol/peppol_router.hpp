// peppol module under /api/v1/peppol: POST /upload takes one received UBL
// invoice or credit note (multipart field "file") and answers its data, its
// attachments, the matched or proposed supplier and a draft purchase booking;
// nothing is stored.
//
// Key: `mailbox.read` in the query's company, for a session or an API key
// alike (a key acts with its user's keys in its own company). Uploads count
// under "peppol_upload" on the action limiter once the key has passed, also
// those the reader refuses.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/json_write.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::peppol {

http::Response upload_peppol_document(const AppState& state, http::Request& request);

// The reader's refusal as the coded error text: "error.peppol.parse|reason="
// and the message with "%", "&", "|" and "=" percent-encoded, so the message
// arrives whole as the one parameter `reason`.
std::string peppol_parse_error_text(std::string_view message);

core::json::Json ubl_document_to_json(const einvoicing::UblDocument& document);
core::json::Json ubl_line_to_json(const einvoicing::UblLine& line);
core::json::Json ubl_attachment_to_json(const einvoicing::UblAttachment& attachment);

http::Router build_peppol_router(const SharedState& state);

}  // namespace tallvane::api::routes::peppol
