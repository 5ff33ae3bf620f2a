// The documents of a company: listed, stored (in the row, or as a file in the
// company's folder when its `document_storage` is "filesystem"), read back
// and deleted. A stored path is followed only when it has the shape of its
// row's file (document_path_refusal). Thread-safety: stateless functions; the
// store shares its commit with concurrent uploads through the pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::documents {

struct DocumentEntry {
  std::string id;
  std::optional<std::int64_t> transaction_id;
  std::string filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string uploaded_at;
};

// Newest first; with a transaction, only the documents attached to it.
storage::Result<std::vector<DocumentEntry>> list_documents(
    storage::Connection& conn, std::string_view company,
    std::optional<std::int64_t> transaction_id);

// The folder setting of a company that keeps its documents as files, or none
// when they are kept in the rows.
std::optional<std::string> document_storage_folder(storage::Connection& conn,
                                                   std::string_view company);

struct NewDocument {
  std::string id;
  std::string company;
  std::optional<std::int64_t> transaction_id;
  std::string filename;
  std::string mime_type;
  std::string_view content;
  std::optional<std::string> uploaded_by = std::nullopt;  // kept by store_documents_in
};

// Checks the size and the format of the content, writes the file first when
// `folder` is set (flushed before any row names it), then the row and its
// audit entry in one commit shared with concurrent uploads. A file whose row
// failed is removed again.
storage::Result<void> store_document(storage::Pool& db, const NewDocument& document,
                                     const std::optional<std::string>& folder);

// Several documents stored on the caller's connection, inside the caller's
// transaction, so they are kept all or none together with what the caller
// writes beside them: every content checked as store_document checks it
// before anything is written, the files first when `folder` is set (each
// flushed), then the rows with their audit entries. Returns the files written;
// the caller removes them with remove_document_files when its transaction
// does not commit. On a failure here the files already written are removed.
storage::Result<std::vector<std::filesystem::path>> store_documents_in(
    storage::Connection& conn, std::span<const NewDocument> documents,
    const std::optional<std::string>& folder);

// Removes files store_documents_in wrote for rows that were not committed.
void remove_document_files(const std::vector<std::filesystem::path>& files);

struct StoredDocument {
  std::string filename;
  std::string content;
};

// The document's name and bytes; not found when the company holds no such id.
storage::Result<StoredDocument> read_document(storage::Connection& conn, std::string_view id,
                                              std::string_view company);

// Deletes the row, then its file (a file that cannot be removed is logged):
// a file without a row is set aside at start-up, a row without its file would
// be a document that can no longer be read.
storage::Result<void> delete_document(storage::Connection& conn, std::string_view id,
                                      std::string_view company);

}  // namespace tallvane::documents
