/*
 * Keeps uploaded documents on disk: it recognises their format, derives their stored names, writes
 * them durably and clears away leftovers. A file is written under a temporary name, renamed, and
 * reported as stored only once its data and its folder entry are synced; a database row may name
 * it only after that. Concurrent writers share folder syncs through one process-wide object. The
 * sweep relies on this order, taking a file in the stored-name form that no row names to be an
 * unfinished upload.
 */
#include "api/routes/documents/document_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/logging.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace tallvane::api::documents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";
// Room for the id, "_" and a readable name within the usual 255-byte limit.
constexpr std::size_t kMaxMappedNameBytes = 180;

bool starts_with_bytes(std::string_view bytes, std::string_view sig, std::size_t at = 0) {
  return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
}

// Accepts the 8-4-4-4-12 form with lower-case hex digits only. Upper case is refused, so the sweep
// leaves files named that way alone.
bool is_document_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// "<id>_<name>" or the temporary ".<id>_<name>.tmp".
bool has_stored_name_form(std::string_view name) {
  if (!name.empty() && name.front() == '.') {
    if (!name.ends_with(kTempSuffix)) return false;
    name.remove_prefix(1);
  }
  return name.size() > 36 && is_document_id(name.substr(0, 36)) && name[36] == '_';
}

// Makes paths comparable by resolving links and dots. Parts that do not exist yet are allowed; if
// the file system cannot be asked, the path is only tidied as text.
fs::path resolve_document_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One instance for the whole process: writers can share a sync only if they count their changes in
// the same place.
DocumentFolderSyncs& document_folder_syncs() {
  static DocumentFolderSyncs syncs;
  return syncs;
}

// Removes `path` after a failed write; what cannot be removed is left to the
// start-up sweep, as no row names it.
void remove_unstored_document_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

DocumentFolderSyncs::DocumentFolderSyncs(SyncFolder sync)
    : sync_(sync ? std::move(sync) : SyncFolder(platform::sync_folder)) {}

std::uint64_t DocumentFolderSyncs::note_change(const fs::path& folder) {
  const std::lock_guard lock(mutex_);
  // The count belongs to the path text as given, so two spellings of one folder are counted, and
  // synced, separately.
  return ++folders_[folder.native()].noted;
}

// Returns 0 once a sync that began after the ticket's change has succeeded, or the error of the
// one that covered it. The ticket must come from note_change for the same folder; a number never
// handed out would keep this loop syncing.
int DocumentFolderSyncs::wait_synced(const fs::path& folder, std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  FolderState& st = folders_[folder.native()];
  for (;;) {
    if (ticket <= st.synced) {
      for (const FailedSync& failed : st.failures) {
        if (ticket >= failed.from && ticket <= failed.to) return failed.error;
      }
      return 0;
    }
    // Someone else is syncing this folder, but perhaps from before this ticket was noted. So the
    // thread waits and then tests again instead of taking that outcome as its own.
    if (st.running) {
      changed_.wait(lock);
      continue;
    }
    st.running = true;
    // The count is fixed before the lock is released, because changes noted during the sync may
    // not be in it. With 4 synced and 7 noted, this sync answers tickets 5 to 7 at once; a ticket
    // 8 noted meanwhile needs another round. If it fails, 5 to 7 are recorded as failed.
    const std::uint64_t covers = st.noted;
    lock.unlock();
    const int err = sync_(folder);
    lock.lock();
    st.running = false;
    // Every change this sync was to make durable fails with it.
    if (err != 0) st.failures.push_back({st.synced + 1, covers, err});
    st.synced = covers;
    changed_.notify_all();
  }
}

std::optional<DocumentFormat> sniff_document_format(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  if (starts_with_bytes(bytes, "%PDF-")) return DocumentFormat::pdf;
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return DocumentFormat::jpeg;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return DocumentFormat::png;
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) {
    return DocumentFormat::gif;
  }
  // The four bytes between the two marks hold the RIFF length and are not checked, so at least 12
  // bytes are needed for a match.
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) {
    return DocumentFormat::webp;
  }
  // The length is given explicitly because the mark contains a zero byte, at which a plain literal
  // would end.
  if (starts_with_bytes(bytes, std::string_view("II*\0", 4)) ||
      starts_with_bytes(bytes, std::string_view("MM\0*", 4))) {
    return DocumentFormat::tiff;
  }
  return std::nullopt;
}

bool is_supported_document_format(std::string_view bytes) {
  return sniff_document_format(bytes).has_value();
}

std::string_view document_content_type(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::pdf:
      return "application/pdf";
    case DocumentFormat::jpeg:
      return "image/jpeg";
    case DocumentFormat::png:
      return "image/png";
    case DocumentFormat::gif:
      return "image/gif";
    case DocumentFormat::webp:
      return "image/webp";
    case DocumentFormat::tiff:
      return "image/tiff";
  }
  return "application/octet-stream";
}

// Keeps ASCII letters and digits, "-", ".", "_" and other scripts' letters and numbers; each other
// character, or ill-formed UTF-8 sequence, becomes one "_". "Nota 7/é.pdf" turns into
// "Nota_7_é.pdf". An empty name stays empty, and the result is always valid UTF-8.
std::string sanitize_storage_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    bool kept = false;
    if (c >= 0 && c < 0x80) {
      kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    } else if (c >= 0) {
      const auto category = static_cast<UCharCategory>(u_charType(c));
      kept = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
             category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    }
    if (kept) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += '_';
    }
  }
  return out;
}

std::string stored_file_name(std::string_view id, std::string_view file_name) {
  std::string mapped = sanitize_storage_name(file_name);
  if (mapped.size() > kMaxMappedNameBytes) {
    std::size_t cut = kMaxMappedNameBytes;
    // Back up to the start of a UTF-8 sequence (the mapped name is valid UTF-8).
    while (cut > 0 && (static_cast<unsigned char>(mapped[cut]) & 0xC0) == 0x80) --cut;
    mapped.resize(cut);
  }
  std::string out(id);
  out += '_';
  out += mapped;
  return out;
}

bool is_safe_company_folder(std::string_view company) {
  if (company.empty() || company == "." || company == "..") return false;
  // The explicit length of 4 keeps the zero byte in the set of refused characters.
  return company.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The folder must already exist, as nothing here creates it. On failure the file is removed again
// and the system's message is returned; on success the final path is.
std::expected<fs::path, std::string> write_document_file(const fs::path& folder,
                                                         std::string_view name,
                                                         std::string_view bytes) {
  const fs::path final_path = folder / std::string(name);
  std::string temp_name = ".";
  temp_name.append(name).append(kTempSuffix);
  const fs::path temp_path = folder / temp_name;
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (!platform::write_all(fd, bytes)) {
    // Saved before closing and removing, since either call may overwrite errno.
    const int err = errno;
    ::close(fd);
    remove_unstored_document_file(temp_path);
    return std::unexpected(errno_text(err));
  }
  // The name is final before the data is on disk: no row names the file
  // until both its data and its name are synced below, and the start-up
  // sweep removes a stored-name file no row names. Renaming first lets the
  // folder sync run beside the file's own sync instead of after it.
  std::error_code ec;
  fs::rename(temp_path, final_path, ec);
  if (ec) {
    ::close(fd);
    remove_unstored_document_file(temp_path);
    return std::unexpected(ec.message());
  }
  DocumentFolderSyncs& syncs = document_folder_syncs();
  // The ticket is taken after the rename, so whichever sync covers it is sure to have started with
  // the new name in place. Taken earlier, it could be answered by a sync that missed the name.
  const std::uint64_t ticket = syncs.note_change(folder);
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  int err = sync_err != 0 ? sync_err : close_err;
  if (err == 0) err = syncs.wait_synced(folder, ticket);
  if (err != 0) {
    remove_unstored_document_file(final_path);
    return std::unexpected(errno_text(err));
  }
  return final_path;
}

// Lists the default folder first, then those set in the settings, without filtering by company.
// Duplicates are dropped after resolving, so two spellings of one folder appear once.
storage::Result<std::vector<fs::path>> storage_folders(storage::Connection& conn) {
  auto rows = conn.query(
      "SELECT DISTINCT value FROM settings WHERE key = 'document_storage_path' AND "
      "value IS NOT NULL AND value <> ''");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  auto add = [&](std::string_view text) {
    fs::path resolved = resolve_document_path(fs::path(std::string(text)));
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  };
  add(kDefaultStoragePath);
  for (const storage::Row& row : *rows) add(row.str(0));
  return out;
}

// The folders must already be resolved, as storage_folders returns them. Comparing by path parts
// matters: "/srv/docs2/a" relative to "/srv/docs" is "../docs2/a" and is refused, though the text
// starts alike. The folder itself gives "." and does not count either.
bool lies_under_storage_folder(const fs::path& stored, const std::vector<fs::path>& folders) {
  const fs::path resolved = resolve_document_path(stored);
  for (const fs::path& folder : folders) {
    const fs::path rel = resolved.lexically_relative(folder);
    if (rel.empty()) continue;
    const fs::path first = *rel.begin();
    if (first == ".." || first == ".") continue;
    return true;
  }
  return false;
}

storage::Result<std::size_t> remove_orphan_document_files(storage::Connection& conn) {
  auto folders = storage_folders(conn);
  if (!folders) return storage::fail(std::move(folders.error()));
  auto rows = conn.query("SELECT storage_path FROM documents WHERE storage_path IS NOT NULL");
  // A failed read has to end the sweep here: with an empty set of named paths every stored file
  // would look like an orphan.
  if (!rows) return storage::fail(std::move(rows.error()));
  std::set<fs::path> named;
  // This is a snapshot. A file stored after the query would seem unnamed, so the sweep must not
  // run beside uploads.
  for (const storage::Row& row : *rows) named.insert(resolve_document_path(row.str(0)));

  std::size_t removed = 0;
  for (const fs::path& folder : *folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (fs::directory_iterator company(folder, ec), end; !ec && company != end;
         company.increment(ec)) {
      std::error_code inner;
      // Links are skipped here and among the files below, so the sweep stays within the storage
      // folders and looks exactly one company level deep.
      if (!company->is_directory(inner) || company->is_symlink(inner)) continue;
      for (fs::directory_iterator file(company->path(), inner), fend; !inner && file != fend;
           file.increment(inner)) {
        std::error_code kind;
        if (!file->is_regular_file(kind) || file->is_symlink(kind)) continue;
        // Files that do not have the form this module gives its names are left alone, even when no
        // row names them.
        if (!has_stored_name_form(file->path().filename().string())) continue;
        if (named.contains(resolve_document_path(file->path()))) continue;
        std::error_code gone;
        // A file that has already vanished gives false without an error: it is neither counted nor
        // warned about. One that cannot be removed is logged, and the sweep goes on.
        if (fs::remove(file->path(), gone)) {
          ++removed;
        } else if (gone) {
          core::log::get("tallvane::api")
              .warn("Failed to remove orphan document file {}: {}", file->path().string(),
                    gone.message());
        }
      }
    }
  }
  if (removed > 0) {
    core::log::get("tallvane::api").info("Removed {} orphan document file(s)", removed);
  }
  return removed;
}

}  // namespace tallvane::api::documents
