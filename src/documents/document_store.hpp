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
  std::optional<std::string> uploaded_by = std::nullopt;  // kept by insert_document_in
  // "%Y-%m-%d %H:%M:%S" UTC; none: the time of the insert (insert_document_in).
  std::optional<std::string> uploaded_at = std::nullopt;
};

// Checks the size and the format of the content, writes the file first when
// `folder` is set (flushed before any row names it), then the row and its
// audit entry in one commit shared with concurrent uploads. A file whose row
// failed is removed again.
storage::Result<void> store_document(storage::Pool& db, const NewDocument& document,
                                     const std::optional<std::string>& folder);

// A content checked as store_document checks it (size, format); nothing
// written.
storage::Result<void> check_document_content(std::string_view content);

// Documents stored piece by piece on the caller's connection, so they are
// kept all or none together with what the caller writes beside them: the
// files first (each flushed, in order; on a failure here those written are
// removed), then each row with its audit entry inside the caller's
// transaction. The caller checks the content first (check_document_content)
// and removes the files with remove_document_files when their rows do not
// commit.
storage::Result<std::vector<std::filesystem::path>> write_document_files(
    std::span<const NewDocument> documents, const std::string& folder);
// The row of `document`, naming `file` (none: the bytes go in the row).
storage::Result<void> insert_document_in(storage::Connection& conn, const NewDocument& document,
                                         const std::optional<std::filesystem::path>& file);

// Removes files write_document_files wrote for rows that were not committed.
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
