/*
 * Moves document bytes and their rows between callers, the database and the disk. An upload takes
 * one of two routes: store_document does the whole job and shares a group commit, while
 * write_document_files and insert_document_in split it so the caller can put the rows in its own
 * transaction. On both routes a file reaches the disk before a row names it, and it is removed
 * again when a later step reports failure. Reads and deletes look a row up by id and company
 * together, and they check a stored path against that row before touching the file. Failures
 * travel back as DomainError results; some cleanup and audit failures are only logged.
 */
#include "documents/document_store.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "audit/audit_store.hpp"
#include "core/logging.hpp"
#include "documents/document_files.hpp"
#include "storage/settings.hpp"

namespace tallvane::documents {

namespace {

using storage::DomainError;

core::log::Logger& document_store_log() { return core::log::get("tallvane::api::documents"); }

// An absent transaction becomes a default-constructed Value, which the inserts bind in the
// transaction_id column.
storage::Value optional_transaction(const std::optional<std::int64_t>& transaction) {
  return transaction ? storage::Value(*transaction) : storage::Value();
}

// The row and its audit entry in one commit, shared with the uploads that
// are stored at the same time; the work runs on the connection of whichever
// upload commits.
storage::Result<void> insert_document_row(storage::Pool& db, const NewDocument& document,
                                          const std::optional<std::filesystem::path>& file) {
  // Taken from the content in both modes, so a file-mode row still reports the real size although
  // its data column gets an empty blob.
  const auto size = static_cast<std::int64_t>(document.content.size());
  const storage::Value transaction = optional_transaction(document.transaction_id);
  // The lambda holds references to this frame and to the caller's document, so both must stay
  // alive until run has finished the work. Statements go through `writer`, not a connection of
  // this upload, because another upload may be the one that commits.
  return db.group_commit().run(db, [&](storage::Connection& writer) -> storage::Result<void> {
    auto inserted =
        file ? writer.execute(
                   "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                   "size_bytes, data, storage_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   {document.id, document.company, transaction, document.filename,
                    document.mime_type, size, storage::Blob{}, file->string()})
             : writer.execute(
                   "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                   "size_bytes, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {document.id, document.company, transaction, document.filename,
                    document.mime_type, size, storage::Blob{std::string(document.content)}});
    if (!inserted) return storage::fail(std::move(inserted.error()));
    // A failed audit entry is logged and the upload still succeeds. insert_document_in differs:
    // there the audit failure is returned to the caller.
    if (auto audited = audit::insert_audit_record(
            writer,
            {document.company, std::nullopt, "upload", "document", document.id, document.filename});
        !audited) {
      document_store_log().warn("Audit entry not written for document {}: {}", document.id,
                                audited.error().display());
    }
    return {};
  });
}

// A stored path is followed only when it has the shape of this row's file.
storage::Result<void> check_document_path(storage::Connection& conn, const std::string& stored,
                                          std::string_view id, std::string_view company) {
  // Read afresh on each call, so the check uses the storage folders as they are configured now,
  // not as they were when the row was written.
  auto folders = configured_storage_folders(conn);
  if (!folders) return storage::fail(std::move(folders.error()));
  if (auto refusal = document_path_refusal(stored, id, company, *folders)) {
    return storage::fail(DomainError::storage("not a document file: " + *refusal));
  }
  return {};
}

storage::Result<std::string> read_stored_file(storage::Connection& conn, const std::string& stored,
                                              std::string_view id, std::string_view company) {
  // The path comes from the database, so its shape is checked before the file is opened. A refusal
  // and a read error both come back as storage errors with the same opening words.
  if (auto ok = check_document_path(conn, stored, id, company); !ok) {
    return storage::fail(
        DomainError::storage("Failed to read document file: " + ok.error().message));
  }
  auto bytes = read_document_file_bytes(stored);
  if (!bytes) {
    return storage::fail(DomainError::storage(
        fmt::format("Failed to read document file: {}", bytes.error().message())));
  }
  return std::move(*bytes);
}

}  // namespace

storage::Result<std::vector<DocumentEntry>> list_documents(
    storage::Connection& conn, std::string_view company,
    std::optional<std::int64_t> transaction_id) {
  // A separate flag tells "no filter" from a filter on transaction 0: without a transaction ?2 is
  // 0 and the first half of the OR accepts every row of the company, while transaction 0 gives ?2
  // = 1 and ?3 = 0.
  const bool by_transaction = transaction_id.has_value();
  auto rows = conn.query(
      "SELECT id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at "
      "FROM documents WHERE company_id = ?1 AND (?2 = 0 OR transaction_id = ?3) "
      "ORDER BY uploaded_at DESC",
      {std::string(company), std::int64_t{by_transaction ? 1 : 0}, transaction_id.value_or(0)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<DocumentEntry> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Column 1, company_id, is skipped because the caller already gave the company. The data
    // column is not selected, so listing does not load the contents.
    out.push_back(DocumentEntry{row.str(0), row.integer(2), row.str(3), row.str(4), row.int64(5),
                                row.str(6)});
  }
  return out;
}

std::optional<std::string> document_storage_folder(storage::Connection& conn,
                                                   std::string_view company) {
  // Only the exact value "filesystem" selects files; an unset or different value keeps the
  // documents in their rows.
  if (storage::setting_get(conn, company, "document_storage", "database") != "filesystem") {
    return std::nullopt;
  }
  return storage::setting_get(conn, company, "document_storage_path", kDefaultStoragePath);
}

storage::Result<void> store_document(storage::Pool& db, const NewDocument& document,
                                     const std::optional<std::string>& folder) {
  // The limit is inclusive: 26,214,400 bytes pass and 26,214,401 are refused. The 25 in the
  // message is written out here and in check_document_content, so a new limit must be changed in
  // those texts too.
  if (document.content.size() > kMaxDocumentBytes) {
    return storage::fail(DomainError::validation("error.upload.too_large|max_mb=25"));
  }
  if (!is_supported_document_format(document.content)) {
    return storage::fail(DomainError::validation("error.upload.unsupported_format"));
  }
  if (!folder) return insert_document_row(db, document, std::nullopt);
  // The company becomes a path component on the next lines. A value such as ".." would climb out
  // of the storage folder, and one starting with "/" would replace it altogether when the paths
  // are joined.
  if (!is_safe_company_folder(document.company)) {
    return storage::fail(DomainError::storage("Cannot create storage dir: invalid company id"));
  }
  const std::filesystem::path company_folder = std::filesystem::path(*folder) / document.company;
  std::error_code ec;
  // A folder that already exists is not an error here, so later uploads of the company pass
  // through unchanged.
  std::filesystem::create_directories(company_folder, ec);
  if (ec) {
    return storage::fail(
        DomainError::storage(fmt::format("Cannot create storage dir: {}", ec.message())));
  }
  // Written and synced, file and folder, before the row names it, so a
  // crash leaves either no file or one the start-up sweep sets aside.
  auto written = write_document_file(
      company_folder, stored_file_name(document.id, document.filename), document.content);
  if (!written) {
    return storage::fail(
        DomainError::storage(fmt::format("Failed to write file: {}", written.error())));
  }
  auto stored = insert_document_row(db, document, *written);
  if (!stored) {
    // A separate error code keeps a failed removal from hiding the insert's error, which is what
    // the caller gets.
    std::error_code gone;
    std::filesystem::remove(*written, gone);
    return stored;
  }
  return {};
}

// Repeats the two checks store_document makes, in the same order and with the same errors, for
// callers of write_document_files, which checks neither size nor format. Keep both in step.
storage::Result<void> check_document_content(std::string_view content) {
  if (content.size() > kMaxDocumentBytes) {
    return storage::fail(DomainError::validation("error.upload.too_large|max_mb=25"));
  }
  if (!is_supported_document_format(content)) {
    return storage::fail(DomainError::validation("error.upload.unsupported_format"));
  }
  return {};
}

storage::Result<std::vector<std::filesystem::path>> write_document_files(
    std::span<const NewDocument> documents, const std::string& folder) {
  std::vector<std::filesystem::path> written;
  // Removes the files finished so far and passes the error on. If the third of three documents
  // fails, the first two files go; folders already created stay.
  auto undo = [&written](DomainError error) -> storage::Result<std::vector<std::filesystem::path>> {
    remove_document_files(written);
    return storage::fail(std::move(error));
  };
  for (const NewDocument& document : documents) {
    if (!is_safe_company_folder(document.company)) {
      return undo(DomainError::storage("Cannot create storage dir: invalid company id"));
    }
    const std::filesystem::path company_folder = std::filesystem::path(folder) / document.company;
    std::error_code ec;
    std::filesystem::create_directories(company_folder, ec);
    if (ec) {
      return undo(DomainError::storage(fmt::format("Cannot create storage dir: {}", ec.message())));
    }
    auto stored = write_document_file(
        company_folder, stored_file_name(document.id, document.filename), document.content);
    if (!stored) {
      return undo(DomainError::storage(fmt::format("Failed to write file: {}", stored.error())));
    }
    written.push_back(*stored);
  }
  // The paths are in the order of the documents, so the caller can pair path i with document i
  // when it inserts the rows.
  return written;
}

storage::Result<void> insert_document_in(storage::Connection& conn, const NewDocument& document,
                                         const std::optional<std::filesystem::path>& file) {
  const auto size = static_cast<std::int64_t>(document.content.size());
  const storage::Value uploader =
      document.uploaded_by ? storage::Value(*document.uploaded_by) : storage::Value();
  const storage::Value uploaded_at =
      document.uploaded_at ? storage::Value(*document.uploaded_at) : storage::Value();
  // A null upload time makes COALESCE take SQLite's datetime('now'), which is UTC in the same text
  // form as a given time. That keeps the text order of uploaded_at, which list_documents sorts by,
  // the order in time. The file-mode statement has one more parameter, so the time is ?10 there
  // and ?9 in the other.
  auto inserted =
      file ? conn.execute(
                 "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                 "size_bytes, data, storage_path, uploaded_by, uploaded_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE(?10, datetime('now')))",
                 {document.id, document.company, optional_transaction(document.transaction_id),
                  document.filename, document.mime_type, size, storage::Blob{}, file->string(),
                  uploader, uploaded_at})
           : conn.execute(
                 "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                 "size_bytes, data, uploaded_by, uploaded_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(?9, datetime('now')))",
                 {document.id, document.company, optional_transaction(document.transaction_id),
                  document.filename, document.mime_type, size,
                  storage::Blob{std::string(document.content)}, uploader, uploaded_at});
  if (!inserted) return storage::fail(std::move(inserted.error()));
  // An audit failure is returned even though the row is already inserted, so the caller must roll
  // back its transaction to keep neither.
  return audit::insert_audit_record(conn, {document.company, document.uploaded_by, "upload",
                                           "document", document.id, document.filename});
}

void remove_document_files(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    std::error_code ec;
    // remove returns false without an error when the file does not exist, so a file already gone
    // is passed over silently. One failure does not stop the loop.
    if (!std::filesystem::remove(file, ec) && ec) {
      document_store_log().warn("Failed to remove document file {}: {}", file.string(),
                                ec.message());
    }
  }
}

storage::Result<StoredDocument> read_document(storage::Connection& conn, std::string_view id,
                                              std::string_view company) {
  auto row = conn.query_one(
      "SELECT filename, mime_type, data, storage_path FROM documents "
      "WHERE id = ?1 AND company_id = ?2",
      {std::string(id), std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  // An id held by another company gives the same not-found result as an unknown id.
  if (!*row) return storage::fail(DomainError::not_found("Document", std::string(id)));
  StoredDocument out{(*row)->str(0), {}};
  // A stored path decides the mode: when there is one the data column is ignored, since file-mode
  // rows hold an empty blob there. Without one the bytes come from the blob, or from the column's
  // text when the value is not a blob.
  if (auto stored = (*row)->text(3)) {
    auto bytes = read_stored_file(conn, *stored, id, company);
    if (!bytes) return storage::fail(std::move(bytes.error()));
    out.content = std::move(*bytes);
  } else if (const auto* blob = std::get_if<storage::Blob>(&(*row)->at(2))) {
    out.content = blob->bytes;
  } else {
    out.content = (*row)->str(2);
  }
  return out;
}

storage::Result<void> delete_document(storage::Connection& conn, std::string_view id,
                                      std::string_view company) {
  const std::string id_text(id);
  const std::string company_text(company);
  auto row = conn.query_one("SELECT storage_path FROM documents WHERE id = ?1 AND company_id = ?2",
                            {id_text, company_text});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Document", id_text));
  // Copied before the DELETE, because the path can no longer be looked up once the row is gone.
  const std::optional<std::string> stored = (*row)->text(0);
  // The row goes first: a file without a row is set aside at start-up, a row
  // without its file would be a document that can no longer be read.
  auto deleted = conn.execute("DELETE FROM documents WHERE id = ?1 AND company_id = ?2",
                              {id_text, company_text});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  if (stored) {
    // From here on nothing fails the call: a refused path leaves the file where it is, and the
    // result is still success. The file is removed at once, so a transaction still open around
    // this call must not be rolled back afterwards, or the row would return without its file.
    if (auto ok = check_document_path(conn, *stored, id, company); !ok) {
      document_store_log().warn("Failed to delete document file {}: {}", *stored,
                                ok.error().message);
    } else {
      std::error_code ec;
      if (!std::filesystem::remove(*stored, ec)) {
        // A missing file leaves `ec` clear, so the text is supplied here. Unlike
        // remove_document_files, this logs a missing file, since the row had named it.
        document_store_log().warn("Failed to delete document file {}: {}", *stored,
                                  ec ? ec.message() : std::string("No such file or directory"));
      }
    }
  }
  return {};
}

}  // namespace tallvane::documents
