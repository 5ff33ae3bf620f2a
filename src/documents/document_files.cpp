/*
 * Stores uploaded documents as files named after their id inside a company's folder, reads them
 * back, and sets aside files that no database row names. A write creates the file, syncs its data
 * and waits until its folder is synced too; concurrent writers share folder syncs through one
 * DocumentFolderSyncs object, whose counters are guarded by a mutex. Helpers recognise a format
 * from its first bytes, build the stored name and judge whether a stored path fits its document.
 * The sweep compares files on disk with the paths in `documents`, so both sides must be resolved
 * in the same way.
 */
#include "documents/document_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/logging.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace tallvane::documents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";
// Room for the id, "_" and a readable name within the usual 255-byte limit.
constexpr std::size_t kMaxMappedNameBytes = 180;

// The length is tested first, so a short input gives false and `substr` is never asked for a
// position past the end.
bool starts_with_bytes(std::string_view bytes, std::string_view sig, std::size_t at = 0) {
  return bytes.size() >= at + sig.size() && bytes.substr(at, sig.size()) == sig;
}

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and lower-case hexadecimal digits
// elsewhere. Upper-case digits are refused, so a file with such a name is left alone by the sweep.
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

// "<id>_<name>", or the temporary ".<id>_<name>.tmp" that earlier versions
// wrote before renaming it.
bool has_stored_name_form(std::string_view name) {
  // A leading dot counts only together with the ".tmp" ending; other hidden files do not match.
  // The ending may stay on, as only the id and the "_" after it are examined below.
  if (!name.empty() && name.front() == '.') {
    if (!name.ends_with(kTempSuffix)) return false;
    name.remove_prefix(1);
  }
  // A bulk attachment's ids carry "doc-" before the UUID.
  if (name.starts_with("doc-")) name.remove_prefix(4);
  // The size test comes first because it guarantees that index 36, the "_" right after the id,
  // exists.
  return name.size() > 36 && is_document_id(name.substr(0, 36)) && name[36] == '_';
}

// Follows symbolic links in the part of the path that exists, so two spellings of one file compare
// equal. When the system cannot resolve it, the result falls back to a purely textual clean-up
// instead of an error.
fs::path resolve_document_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One object for the whole process: writers can share a folder sync only if they draw tickets from
// the same counters. The function-local static is initialised once, even when threads race to the
// first call.
DocumentFolderSyncs& document_folder_syncs() {
  static DocumentFolderSyncs syncs;
  return syncs;
}

// Removes `path` after a failed write; what cannot be removed is set aside by
// the start-up sweep, as no row names it.
void remove_unstored_document_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// An empty function selects the platform's folder sync; a caller may pass another one in its
// place.
DocumentFolderSyncs::DocumentFolderSyncs(SyncFolder sync)
    : sync_(sync ? std::move(sync) : SyncFolder(platform::sync_folder)) {}

// Returns the change's number within its folder, starting at 1. Call it after the folder has been
// changed: a sync covers the tickets noted before it starts, so a ticket drawn too early could be
// reported as synced without its change.
std::uint64_t DocumentFolderSyncs::note_change(const fs::path& folder) {
  const std::lock_guard lock(mutex_);
  return ++folders_[folder.native()].noted;
}

// Returns 0 or the errno of the sync that covered `ticket`. One waiter runs the sync while the
// others sleep. If ticket 1 is being synced when 2 and 3 are noted, the first of those two to wake
// syncs up to 3, and the other finds its ticket already covered: two syncs for three changes.
int DocumentFolderSyncs::wait_synced(const fs::path& folder, std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  FolderState& st = folders_[folder.native()];
  for (;;) {
    if (ticket <= st.synced) {
      // `synced` also moves past failed syncs, so a covered ticket still has to be looked up among
      // the failed ranges.
      for (const FailedSync& failed : st.failures) {
        if (ticket >= failed.from && ticket <= failed.to) return failed.error;
      }
      return 0;
    }
    if (st.running) {
      changed_.wait(lock);
      continue;
    }
    st.running = true;
    // Taken before the lock is released. Changes noted while the sync runs may have come too late
    // for it, so they stay above `covers` and wait for the next one.
    const std::uint64_t covers = st.noted;
    lock.unlock();
    const int err = sync_(folder);
    lock.lock();
    st.running = false;
    // Every change this sync was to make durable fails with it.
    if (err != 0) st.failures.push_back({st.synced + 1, covers, err});
    // Advances after a failure as well, once the failed range is recorded, so its waiters return
    // the error instead of repeating the sync.
    st.synced = covers;
    // Wakes all waiters, because each must check its own ticket and one of those not yet covered
    // has to start the next sync.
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
  // Bytes 4 to 7 of a RIFF file hold its length, so the "WEBP" tag is looked for at offset 8.
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) {
    return DocumentFormat::webp;
  }
  // The explicit length of 4 keeps the NUL byte in the signature; built from the plain literal,
  // "MM\0*" would end after "MM" and match far too much.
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
  // Reached only by a value outside the enumeration, since each named format returns above.
  return "application/octet-stream";
}

// Replaces each character that is not a letter, digit, "-", "." or "_" by one "_", so "März
// 1/2.pdf" becomes "März_1_2.pdf". Path separators disappear this way, while a name such as ".."
// passes unchanged; stored_file_name puts the id in front of it.
std::string sanitize_storage_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Advances `i` past one code point and sets `c` negative for malformed UTF-8, which then
    // becomes "_". The result is therefore valid UTF-8, as the shortening in stored_file_name
    // needs.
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
      // Copies the original bytes from `start` to `i`, so a multi-byte character is kept whole.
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
    // If a two-byte character occupies bytes 179 and 180, byte 180 is a continuation byte, so the
    // cut moves back to 179 and drops the whole character.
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

// Accepts only a text that can serve as a single folder name. The length of 4 makes the NUL byte
// part of the refused set.
bool is_safe_company_folder(std::string_view company) {
  if (company.empty() || company == "." || company == "..") return false;
  return company.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<fs::path, std::string> write_document_file(const fs::path& folder,
                                                         std::string_view name,
                                                         std::string_view bytes) {
  const fs::path final_path = folder / std::string(name);
  // Created under its final name, never over a file already there: no row
  // names the file until both its data and its name are synced below, and
  // the start-up sweep sets aside a stored-name file no row names, so a
  // crash at any point leaves what a temporary name and a rename left, at
  // one journalled change of the folder instead of two (each taking the
  // folder's lock that every concurrent upload into it needs). Named at
  // once, the folder sync runs beside the file's own sync instead of after.
  const int fd =
      ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (!platform::write_all(fd, bytes)) {
    // Saved at once, because closing and removing the file may overwrite errno before the message
    // is built.
    const int err = errno;
    ::close(fd);
    remove_unstored_document_file(final_path);
    return std::unexpected(errno_text(err));
  }
  DocumentFolderSyncs& syncs = document_folder_syncs();
  // Drawn once the name exists and before the file's own sync, so another writer's folder sync can
  // already cover it while this thread waits in fsync.
  const std::uint64_t ticket = syncs.note_change(folder);
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  // The first error in order is reported: data sync, then close, then folder. After an earlier
  // failure the folder wait is skipped, as the file is removed anyway.
  int err = sync_err != 0 ? sync_err : close_err;
  if (err == 0) err = syncs.wait_synced(folder, ticket);
  if (err != 0) {
    remove_unstored_document_file(final_path);
    return std::unexpected(errno_text(err));
  }
  return final_path;
}

namespace {

// Puts the default folder first, then the distinct non-empty values of the setting across all
// rows, not just one company's.
storage::Result<std::vector<std::string>> storage_folder_settings(storage::Connection& conn) {
  auto rows = conn.query(
      "SELECT DISTINCT value FROM settings WHERE key = 'document_storage_path' AND "
      "value IS NOT NULL AND value <> ''");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::string> out{std::string(kDefaultStoragePath)};
  for (const storage::Row& row : *rows) out.push_back(row.str(0));
  return out;
}

// Makes the path absolute by text alone. Links stay visible in the result, which
// document_path_refusal relies on; resolve_document_path would have replaced them by their
// targets.
fs::path document_folder_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
}

// How many leading parts of `path` are `prefix` (0 when it does not begin with it).
std::size_t leading_folder_parts(const fs::path& path, const fs::path& prefix) {
  // Compares whole parts, so "/srv/docs2/a" does not begin with "/srv/docs". For
  // "/srv/docs/acme/x" and "/srv/docs/" the result is 3, as the root counts as a part.
  auto p = path.begin();
  std::size_t n = 0;
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // the trailing "" of "a/b/"
    if (p == path.end() || *p != *q) return 0;
    ++p;
    ++n;
  }
  return n;
}

// Moves `file` into `quarantine` under its own name, or with ".1", ".2", ...
// added when that name is taken there.
std::expected<fs::path, std::error_code> move_into_quarantine(const fs::path& file,
                                                              const fs::path& quarantine) {
  std::error_code ec;
  fs::create_directory(quarantine, ec);
  if (ec) return std::unexpected(ec);
  ::chmod(quarantine.c_str(), 0700);
  const std::string name = file.filename().string();
  for (int n = 0; n < 1000; ++n) {
    fs::path target = quarantine / (n == 0 ? name : name + "." + std::to_string(n));
    // link + unlink: never replaces a file already there, unlike rename.
    if (::link(file.c_str(), target.c_str()) == 0) {
      // If the old name cannot be removed, the new one is taken back, so the file stays where it
      // was and does not end up under two names.
      if (::unlink(file.c_str()) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return std::unexpected(std::error_code(err, std::generic_category()));
      }
      return target;
    }
    // Only a taken name leads to the next number; any other error would recur for each candidate,
    // so it ends the attempt.
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

storage::Result<std::vector<fs::path>> storage_folders(storage::Connection& conn) {
  auto settings = storage_folder_settings(conn);
  if (!settings) return storage::fail(std::move(settings.error()));
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const std::string& text : *settings) {
    fs::path resolved = resolve_document_path(fs::path(text));
    // Different spellings or links to one folder resolve to the same path, so the sweep visits it
    // once, in the order of the settings.
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  }
  return out;
}

storage::Result<std::vector<fs::path>> configured_storage_folders(storage::Connection& conn) {
  auto settings = storage_folder_settings(conn);
  if (!settings) return storage::fail(std::move(settings.error()));
  std::vector<fs::path> out;
  // Repeated folders are kept, since document_path_refusal only looks for the longest match among
  // them.
  for (const std::string& text : *settings) out.push_back(document_folder_absolute(fs::path(text)));
  return out;
}

// Returns the reason for refusing the path, or nothing when it fits. The comparisons with id and
// company work on text alone; the file system is consulted for links only after they pass.
std::optional<std::string> document_path_refusal(const fs::path& stored, std::string_view id,
                                                 std::string_view company,
                                                 const std::vector<fs::path>& configured_folders) {
  const fs::path path = document_folder_absolute(stored);
  std::string prefix(id);
  prefix += '_';
  if (id.empty() || !path.filename().string().starts_with(prefix)) {
    return "the file name is not the document's";
  }
  if (!is_safe_company_folder(company) || path.parent_path().filename() != fs::path(company)) {
    return "the folder is not the company's";
  }
  for (const fs::path& part : path) {
    if (part == "..") return "the path climbs out of its folder";
  }
  // Links may lie only in the part an administrator configured.
  std::size_t trusted = 0;
  for (const fs::path& folder : configured_folders) {
    trusted = std::max(trusted, leading_folder_parts(path, folder));
  }
  fs::path walked;
  std::size_t n = 0;
  for (const fs::path& part : path) {
    walked /= part;
    // With "/srv/docs" configured, "/srv/docs/acme/<id>_a.pdf" has 3 trusted parts, so "acme" and
    // the file itself are tested for links. The count comes first in the condition so that it
    // advances for each part.
    if (++n <= trusted || walked == walked.root_path()) continue;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return "a symbolic link lies on its way";
  }
  return std::nullopt;
}

std::expected<std::string, std::error_code> read_document_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  platform::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // Checked on the open descriptor, so the answer concerns the very file that is read. Anything
  // but a regular file gets the directory error.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // The size from fstat is only a first guess. For a 10-byte file the first read fills the
    // buffer, it grows to 65546, and the next read returns 0 to mark the end. Growing first also
    // avoids a zero-length read, which would look like the end of the file.
    if (have == out.size()) out.resize(out.size() + 65536);
    const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

storage::Result<std::size_t> quarantine_orphan_document_files(storage::Connection& conn,
                                                              const OrphanSweepOptions& options) {
  auto folders = storage_folders(conn);
  if (!folders) return storage::fail(std::move(folders.error()));
  auto rows = conn.query("SELECT storage_path FROM documents WHERE storage_path IS NOT NULL");
  // Both queries must succeed before a file is touched; with an incomplete set of paths, files
  // that rows do name would be moved.
  if (!rows) return storage::fail(std::move(rows.error()));
  std::set<fs::path> named;
  for (const storage::Row& row : *rows) named.insert(resolve_document_path(row.str(0)));

  auto& log = core::log::get("tallvane::api");
  // Younger files are passed over because an upload writes its file before a row names it.
  const auto old_enough = fs::file_time_type::clock::now() - options.min_age;
  std::size_t moved = 0;
  for (const fs::path& folder : *folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (fs::directory_iterator company(folder, ec), end; !ec && company != end;
         company.increment(ec)) {
      std::error_code inner;
      if (!company->is_directory(inner) || company->is_symlink(inner)) continue;
      // Collected first and moved afterwards, so the folder is not changed while it is being
      // iterated. Files already set aside lie one level deeper and are not visited again.
      std::vector<fs::path> unnamed;
      for (fs::directory_iterator file(company->path(), inner), fend; !inner && file != fend;
           file.increment(inner)) {
        std::error_code kind;
        if (!file->is_regular_file(kind) || file->is_symlink(kind)) continue;
        if (!has_stored_name_form(file->path().filename().string())) continue;
        if (named.contains(resolve_document_path(file->path()))) continue;
        const auto written = file->last_write_time(kind);
        // A file whose time cannot be read is left in place, as its age is unknown.
        if (kind || written > old_enough) continue;
        unnamed.push_back(file->path());
      }
      for (const fs::path& file : unnamed) {
        // The quarantine folder lies inside the company's own folder, which suits the hard link
        // used for the move, as links cannot cross file systems. A failed move is logged and not
        // counted, and the sweep goes on.
        auto target = move_into_quarantine(file, company->path() / options.quarantine_name);
        if (!target) {
          log.warn("Could not set aside unnamed document file {}: {}", file.string(),
                   target.error().message());
          continue;
        }
        ++moved;
        log.warn("Unnamed document file {} moved to {}: no document names it", file.string(),
                 target->string());
      }
    }
  }
  return moved;
}

}  // namespace tallvane::documents
