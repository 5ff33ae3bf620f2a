// Document content on disk and its format: the signature test uploads must
// pass, the on-disk name of a file-mode document, the durable write of its
// file, the rule by which a stored path is followed, and the start-up sweep
// that sets aside files no row names (left by a crash between the write and
// the insert, or named only by rows a restore took away). Thread-safety:
// stateless functions (the folder syncs excepted, which are thread-safe); the
// file work is safe from any thread as long as two callers do not use one
// document id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::documents {

inline constexpr std::size_t kMaxDocumentBytes = 26'214'400;  // 25 MiB
inline constexpr std::string_view kDefaultStoragePath = "./data/documents/";

enum class DocumentFormat { pdf, jpeg, png, gif, webp, tiff };

// The format the leading bytes show; none for anything else (fewer than 4
// bytes never count).
std::optional<DocumentFormat> sniff_document_format(std::string_view bytes);
bool is_supported_document_format(std::string_view bytes);
// "application/pdf", "image/jpeg", ...
std::string_view document_content_type(DocumentFormat format);

// The on-disk form of a client's file name: letters and digits (any script),
// "-", "." and "_" stay, every other character becomes "_", one for one.
std::string sanitize_storage_name(std::string_view name);

// The stored name of a document's file: id, "_" and the mapped name, the
// mapped name cut (at a character boundary) so the whole stays within a
// file-system name.
std::string stored_file_name(std::string_view id, std::string_view file_name);

// A company id usable as one folder level: not empty, not "." or "..", and
// without "/", "\\", ":" or a NUL.
bool is_safe_company_folder(std::string_view company);

// Makes the names created in a folder durable with folder syncs that
// concurrent writers share. A writer notes its change (a rename) and goes on
// with its own file sync; any folder sync that starts after the note covers
// the change, whoever runs it. So one upload's folder sync overlaps the file
// syncs of the others, and uploads into one company folder share one folder
// sync between them instead of waiting for one each.
// Thread-safety: thread-safe.
class DocumentFolderSyncs {
 public:
  // Syncs a folder: 0, or the errno of the failure.
  using SyncFolder = std::function<int(const std::filesystem::path&)>;
  // Without `sync`, the folder is opened and fsync'ed.
  explicit DocumentFolderSyncs(SyncFolder sync = {});

  // The ticket of a change just made in `folder`.
  std::uint64_t note_change(const std::filesystem::path& folder);
  // Returns once a sync of `folder` that started after `ticket` was noted
  // has ended, running one when none is under way: 0, or the errno of the
  // failed sync that was to cover the ticket.
  int wait_synced(const std::filesystem::path& folder, std::uint64_t ticket);

 private:
  // The tickets a failed sync was to cover. Every failed sync keeps its
  // range: a later sync that succeeds does not make them durable (a failed
  // fsync may have dropped what it was to write), and a waiter may ask
  // about its ticket only after several more syncs. Failures are rare, so
  // the list stays short.
  struct FailedSync {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    int error = 0;
  };
  struct FolderState {
    std::uint64_t noted = 0;
    std::uint64_t synced = 0;  // every ticket up to here has been covered by a sync
    std::vector<FailedSync> failures;
    bool running = false;
  };
  SyncFolder sync_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FolderState> folders_;  // one entry per folder
};

// Writes `bytes` to a new file `name` in `folder` (never over a file or link
// already there) and returns only once the data and the name are both on
// disk (the file and folder synced). Returns the final path; on failure it
// removes what it wrote (a name it could not remove is set aside by the
// start-up sweep).
std::expected<std::filesystem::path, std::string> write_document_file(
    const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// The folders file-mode documents may live in: every `document_storage_path`
// a company has set, and the built-in default; resolved (symbolic links
// followed).
storage::Result<std::vector<std::filesystem::path>> storage_folders(storage::Connection& conn);

// The same folders as configured: absolute, "." and ".." folded, links not
// followed.
storage::Result<std::vector<std::filesystem::path>> configured_storage_folders(
    storage::Connection& conn);

// Why a row's `storage_path` may not be followed, or none when it may. A
// stored path is accepted by its shape wherever it lies, so files stay
// readable after `document_storage_path` changes: its file name begins with
// the row's id and "_", its folder is named after the row's company, and no
// part of it is a symbolic link (the configured storage folders themselves
// excepted, which an administrator chose).
std::optional<std::string> document_path_refusal(
    const std::filesystem::path& stored, std::string_view id, std::string_view company,
    const std::vector<std::filesystem::path>& configured_folders);

// Reads a document file without following a symbolic link in its last part.
std::expected<std::string, std::error_code> read_document_file_bytes(
    const std::filesystem::path& path);

// Files of the stored-name form (or their temporary form) in the company
// folders of every storage folder that no `documents` row names.
struct OrphanSweepOptions {
  // Younger files are left where they are: an upload between its file's sync
  // and its row's commit, or another installation on the same folder.
  std::chrono::seconds min_age{std::chrono::hours(24)};
  // The folder beside such files that receives them.
  std::string_view quarantine_name = "quarantine";
};

// Moves every unnamed file older than `min_age` into the quarantine folder
// of its company folder, logging each; nothing is deleted, as a row may
// still come back (a restored older backup, another installation). Returns
// how many were moved; failures to move are logged.
storage::Result<std::size_t> quarantine_orphan_document_files(
    storage::Connection& conn, const OrphanSweepOptions& options = {});

}  // namespace tallvane::documents
