// The document store under /api/v1/documents: list, upload (kept in the row or
// as a file per company folder, by the company's `document_storage`),
// download and delete. Thread-safety: handlers share the state read-only.
#pragma once

#include <string_view>

#include "api/module.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::documents {

http::Router build_documents_router(const SharedState& state);

// Uploads of files (documents, phone captures) need `booking.create`; a
// portal user uploads with `client.upload`.
storage::Result<void> require_upload_permission(const AppState& state, const http::Request& request,
                                                std::string_view company);

}  // namespace tallvane::api::routes::documents
