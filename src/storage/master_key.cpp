/*
 * Finds the 32-byte master key of a database in an owner-only file beside it, creating that file
 * when needed and moving a key still held in the settings table into it. A load reads the settings
 * row, then the file, then picks, moves or draws a key, and deletes the row only once the file
 * holds the same key. Key files are published by hard-linking a synced temporary file, so
 * processes that start together settle on one key. A separate pending file ties a key to one
 * database file by device, inode and size, and yields it only while these match.
 */
#include "storage/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace tallvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyLen = 32;
// A key file is 44 Base64 characters and a line feed; anything much larger is
// not a key file.
constexpr std::size_t kMaxFileLen = 256;

// Wipes a buffer that held key material when it goes out of scope.
class Wiped {
 public:
  // Keeps a reference, so the string must be declared before its guard and must not be shrunk or
  // reallocated meanwhile: the destructor wipes just the bytes the string has then.
  explicit Wiped(std::string& s) : s_(s) {}
  // OPENSSL_cleanse is not optimised away, as a memset on a dying buffer may be.
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// The caller passes errno as an argument, so it is taken before the formatting here can overwrite
// it.
DomainError file_error(std::string_view what, const fs::path& path, int err) {
  return DomainError::internal(
      fmt::format("master key file {}: {}: {}", path.string(), what, std::strerror(err)));
}

// The stored text to the key: strict standard Base64 of exactly 32 bytes.
Result<MasterKey> decode_key(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes) return fail(DomainError::validation("base64 decode: " + bytes.error()));
  if (bytes->size() != kKeyLen) {
    const std::size_t n = bytes->size();
    // Even a value of the wrong length may hold most of a real key, so it is wiped before it is
    // refused.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail(DomainError::validation(
        fmt::format("master-key has wrong length {} (expected {})", n, kKeyLen)));
  }
  MasterKey key{};
  std::ranges::copy(*bytes, key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

// Fills `buffer` from `fd` until it is full or the file ends; the bytes read.
Result<std::size_t> read_up_to(int fd, std::string& buffer, const fs::path& path) {
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. A 45-byte file gives 45, then 0, and the loop
  // ends with 45; a result equal to the buffer's size means the file may be longer.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("cannot read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The key from the file, nothing when there is no file.
Result<std::optional<MasterKey>> read_key_file(const fs::path& path) {
  // With O_NOFOLLOW a symbolic link as the last path component fails to open, and is reported as
  // an error rather than as a missing file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Only ENOENT counts as no key. Were other failures treated so, load_master_key would go on to
    // create a key although one exists.
    if (errno == ENOENT) return std::optional<MasterKey>{};
    return fail(file_error("cannot open", path, errno));
  }
  // Asks the open descriptor, not the path, so the checks concern the very file that is read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(file_error("cannot stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(DomainError::internal(
        fmt::format("master key file {}: not a regular file", path.string())));
  }
  // The mask keeps the group and other bits: 0640 leaves 0040 and is narrowed, while 0600 and 0400
  // leave 0 and stay as they are.
  if ((st.st_mode & 0077) != 0) {
    // Someone widened the permissions; the key must stay the owner's alone.
    if (::fchmod(fd.get(), 0600) != 0) return fail(file_error("cannot chmod", path, errno));
    core::log::get("tallvane")
        .warn("Master key file {} was readable by others; its mode is now 0600", path.string());
  }

  // One byte more than the limit, so that reading 257 bytes proves the file too large; a buffer of
  // 256 could not tell a full file from a longer one.
  std::string text(kMaxFileLen + 1, '\0');
  Wiped wipe_text(text);
  auto read = read_up_to(fd.get(), text, path);
  if (!read) return fail(read.error());
  const std::size_t got = *read;
  if (got > kMaxFileLen) {
    return fail(DomainError::internal(fmt::format("master key file {}: too large", path.string())));
  }
  std::string_view content(text.data(), got);
  if (content.ends_with('\n')) content.remove_suffix(1);
  auto key = decode_key(content);
  if (!key) {
    return fail(DomainError::validation(
        fmt::format("master key file {}: {}", path.string(), key.error().message)));
  }
  return std::optional<MasterKey>{*key};
}

// A write may take only part of the data: after 20 of 45 bytes the view holds the remaining 25 and
// the loop goes on.
Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("cannot write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `text` to a new owner-only temporary file beside `path` and syncs
// it; the caller links or renames it into place. Returns the temporary name.
Result<fs::path> write_private_temp_file(const fs::path& path, const std::string& text) {
  const auto suffix = core::random_bytes(8);
  if (!suffix) return fail(DomainError::internal("secure random source: " + suffix.error()));
  fs::path tmp = path;
  // The name stays in the target's folder because link and rename do not work across file systems;
  // the random suffix keeps concurrent writers apart.
  tmp += ".tmp-" + core::hex_encode(*suffix);
  platform::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(file_error("cannot create", tmp, errno));
  // The error is built before this runs, so its errno is that of the failed call and not of the
  // unlink.
  auto discard = [&](DomainError e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask can only narrow the mode, but make the intent explicit.
  if (::fchmod(fd.get(), 0600) != 0) return discard(file_error("cannot chmod", tmp, errno));
  if (auto w = write_all(fd.get(), text, tmp); !w) return discard(w.error());
  // The content must reach the disk before the final name exists, or a crash could leave an empty
  // or partial file under that name.
  if (::fsync(fd.get()) != 0) return discard(file_error("cannot sync", tmp, errno));
  // release() gives up ownership first, so the descriptor is not closed twice; close itself can
  // still report a write error.
  if (::close(fd.release()) != 0) return discard(file_error("cannot close", tmp, errno));
  return tmp;
}

// Writes the key to a private temporary file and links it into place, so the
// key file appears complete or not at all and an existing one is never
// replaced. Returns false when another process created the file first.
Result<bool> publish_key_file(const fs::path& path, const MasterKey& key) {
  std::string text = core::base64_encode(key) + "\n";
  Wiped wipe_text(text);
  auto written = write_private_temp_file(path, text);
  if (!written) return fail(written.error());
  const fs::path& tmp = *written;

  // link fails with EEXIST when the name is taken, where rename would replace the file. This one
  // call decides which process wins.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink may change errno.
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_err == EEXIST) return false;
    return fail(file_error("cannot create", path, link_err));
  }

  // Make the new directory entry durable before the settings row goes away.
  platform::sync_folder(path.parent_path());
  return true;
}

// Writes the key file, or — when another process won the race — reads the
// key it wrote.
Result<MasterKey> create_key_file(const fs::path& path, const MasterKey& key) {
  // The result may differ from `key`: the loser of the race gets the winner's key, so callers must
  // go on with the returned one.
  auto published = publish_key_file(path, key);
  if (!published) return fail(published.error());
  if (*published) return key;
  auto theirs = read_key_file(path);
  if (!theirs) return fail(theirs.error());
  if (!theirs->has_value()) {
    return fail(DomainError::validation(
        fmt::format("master key file {} disappeared after race", path.string())));
  }
  return **theirs;
}

// A missing row is an empty optional and a failed query an error, so a failure is not taken for
// having nothing to move.
Result<std::optional<std::string>> read_legacy_row(Connection& conn) {
  auto row = conn.query_one("SELECT value FROM settings WHERE company_id = 'default' AND key = ?1",
                            {std::string(kLegacyMasterKeySetting)});
  if (!row) return fail(row.error());
  if (!row->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>{(*row)->str(0)};
}

// Deletes the legacy row with secure_delete on, so the freed page is zeroed
// rather than left holding the key, then checkpoints so the zeroed page also
// replaces the old one in the database file.
Result<void> delete_legacy_row(Connection& conn) {
  auto before = conn.query_one("PRAGMA secure_delete");
  const std::int64_t previous = (before && before->has_value()) ? (*before)->int64(0) : 0;
  if (auto on = conn.query("PRAGMA secure_delete = 1"); !on) return fail(on.error());
  auto del = conn.execute("DELETE FROM settings WHERE company_id = 'default' AND key = ?1",
                          {std::string(kLegacyMasterKeySetting)});
  (void)conn.query(fmt::format("PRAGMA secure_delete = {}", previous == 0 ? 0 : 1));
  // Looked at only after the setting is put back, so a failed delete restores it too.
  if (!del) return fail(del.error());
  // Best effort: a reader elsewhere may hold the log open; the next
  // checkpoint then finishes the job.
  (void)conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

}  // namespace

// A Validation error with message "bad" and one cause "x" gives Crypto("bad: x"); every other kind
// is labelled Storage.
std::string master_key_diagnostic(const DomainError& error) {
  const std::string_view variant =
      error.kind == DomainError::Kind::Validation ? "Crypto" : "Storage";
  std::string text = error.message.empty() ? error.display() : error.message;
  for (const std::string& cause : error.causes) text += ": " + cause;
  return fmt::format("{}(\"{}\")", variant, text);
}

fs::path master_key_path(const fs::path& db_path) {
  fs::path p = db_path;
  // Appends to the whole name instead of replacing the extension: data.db becomes data.db.key.
  p += ".key";
  return p;
}

// The prefix has ten characters, hence the 10 in substr. NULL columns compare as not equal and are
// not counted; a user with both secrets sealed counts twice.
Result<std::uint64_t> count_sealed_secrets(Connection& conn) {
  // substr, not LIKE: the prefix is compared case-sensitively, as it is read.
  auto row = conn.query_one(
      "SELECT (SELECT count(*) FROM settings WHERE substr(value, 1, 10) = 'sealed:v1:')"
      " + (SELECT count(*) FROM users WHERE substr(totp_secret, 1, 10) = 'sealed:v1:')"
      " + (SELECT count(*) FROM users WHERE substr(totp_pending_secret, 1, 10) = 'sealed:v1:')"
      " + (SELECT count(*) FROM oauth_providers WHERE substr(client_secret, 1, 10) = "
      "'sealed:v1:')");
  if (!row) return fail(row.error());
  if (!row->has_value()) return std::uint64_t{0};
  const std::int64_t n = (*row)->int64(0);
  return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0};
}

Result<MasterKeyLoad> load_master_key(const fs::path& db_path, Connection& conn) {
  const fs::path path = master_key_path(db_path);
  auto& log = core::log::get("tallvane");

  // Read and decoded before the file is touched, so a damaged row stops the load before any key
  // file is created.
  auto legacy_text = read_legacy_row(conn);
  if (!legacy_text) return fail(legacy_text.error());
  std::optional<MasterKey> legacy;
  if (legacy_text->has_value()) {
    Wiped wipe_legacy(**legacy_text);
    auto decoded = decode_key(**legacy_text);
    if (!decoded) return fail(decoded.error());
    legacy = *decoded;
  }

  auto existing = read_key_file(path);
  if (!existing) return fail(existing.error());

  MasterKey key{};
  if (existing->has_value()) {
    key = **existing;
  } else if (legacy) {
    // The file comes first and the row goes last. A crash in between leaves both with the same
    // key, and the next load finds them equal and deletes the row.
    auto created = create_key_file(path, *legacy);
    if (!created) return fail(created.error());
    key = *created;
    log.info("Integration master key moved from the settings into the key file {}", path.string());
  } else {
    auto sealed = count_sealed_secrets(conn);
    if (!sealed) return fail(sealed.error());
    // A new key could not open values sealed with the lost one, so none is drawn; the caller gets
    // the count and no key, not an error.
    if (*sealed != 0) return MasterKeyLoad{std::nullopt, *sealed};
    auto drawn = core::random_array<kKeyLen>();
    if (!drawn) return fail(DomainError::internal("secure random source: " + drawn.error()));
    auto created = create_key_file(path, *drawn);
    // Wiped ahead of the error check, so both outcomes are covered.
    OPENSSL_cleanse(drawn->data(), drawn->size());
    if (!created) return fail(created.error());
    key = *created;
    log.info("Integration master key created in {}", path.string());
  }

  if (legacy) {
    // Also catches a race in which another process published a different key; the row is then kept
    // and the load refused.
    const bool same = core::constant_time_equal(*legacy, key);
    OPENSSL_cleanse(legacy->data(), legacy->size());
    if (!same) {
      return fail(DomainError::validation(fmt::format(
          "the master key in {} differs from the one in the settings row '{}' of company "
          "'default'; remove the one that does not belong to this database",
          path.string(), kLegacyMasterKeySetting)));
    }
    if (auto r = delete_legacy_row(conn); !r) return fail(r.error());
  }
  return MasterKeyLoad{key, 0};
}

// For callers that cannot go on without a key: the keyless result of load_master_key becomes an
// error here.
Result<MasterKey> load_or_create_master_key(const fs::path& db_path, Connection& conn) {
  auto loaded = load_master_key(db_path, conn);
  if (!loaded) return fail(loaded.error());
  if (!loaded->key) {
    return fail(DomainError::validation(
        fmt::format("master key file {} is missing while the database holds {} sealed values",
                    master_key_path(db_path).string(), loaded->sealed_without_key)));
  }
  return *loaded->key;
}

namespace {

// A function-local static is built on first use, thread-safely, whatever the initialisation order
// of other files.
std::mutex& master_key_status_lock() {
  static std::mutex lock;
  return lock;
}
// Hands out a bare reference: hold master_key_status_lock while using it.
MasterKeyStatus& master_key_status_slot() {
  static MasterKeyStatus status;
  return status;
}

constexpr std::string_view kPendingKeyForPrefix = "for ";

// Device 5, inode 12 and size 4096 give "for 5 12 4096". Writer and reader both build the line
// here and it is compared as text, so a changed format stops matching pending files already
// written.
std::string pending_key_for_line(const FileIdentity& id) {
  return fmt::format("{}{} {} {}", kPendingKeyForPrefix, id.device, id.inode, id.size);
}

}  // namespace

void set_master_key_status(MasterKeyStatus status) {
  std::lock_guard guard(master_key_status_lock());
  master_key_status_slot() = std::move(status);
}

MasterKeyStatus master_key_status() {
  std::lock_guard guard(master_key_status_lock());
  // The copy is made before the guard unlocks.
  return master_key_status_slot();
}

// Unlike the key file, an earlier pending file is replaced, by rename. `database` must describe
// the file in its final state, since a later change of size ends the match.
Result<void> write_pending_master_key(const fs::path& path, const MasterKey& key,
                                      const FileIdentity& database) {
  std::string text = core::base64_encode(key) + "\n" + pending_key_for_line(database) + "\n";
  Wiped wipe_text(text);
  auto written = write_private_temp_file(path, text);
  if (!written) return fail(written.error());
  const fs::path& tmp = *written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(file_error("cannot rename into place", path, err));
  }
  platform::sync_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

// An empty result means there is no pending file, the database cannot be examined, or the key was
// written for another one; unreadable or malformed files are errors.
Result<std::optional<MasterKey>> read_pending_master_key(const fs::path& path,
                                                         const fs::path& pending_db) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<MasterKey>{};
    return fail(file_error("cannot open", path, errno));
  }
  std::string text(kMaxFileLen + 1, '\0');
  Wiped wipe_text(text);
  auto read = read_up_to(fd.get(), text, path);
  if (!read) return fail(read.error());
  const std::size_t got = *read;
  std::string_view content(text.data(), got);
  const std::size_t eol = content.find('\n');
  if (got > kMaxFileLen || eol == std::string_view::npos) {
    return fail(DomainError::validation(
        fmt::format("pending master key file {}: not a pending key file", path.string())));
  }
  // A file with only the key line leaves this empty, which matches no database because the
  // expected line starts with the prefix.
  std::string_view for_line = content.substr(eol + 1);
  if (for_line.ends_with('\n')) for_line.remove_suffix(1);

  struct stat st {};
  if (::stat(pending_db.c_str(), &st) != 0) return std::optional<MasterKey>{};
  const FileIdentity now{static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size)};
  // Compared before decoding, so a damaged key meant for another database is ignored instead of
  // reported.
  if (for_line != pending_key_for_line(now)) return std::optional<MasterKey>{};

  auto key = decode_key(content.substr(0, eol));
  if (!key) {
    return fail(DomainError::validation(
        fmt::format("pending master key file {}: {}", path.string(), key.error().message)));
  }
  return std::optional<MasterKey>{*key};
}

Result<void> install_master_key_file(const fs::path& db_path, const MasterKey& key) {
  const fs::path path = master_key_path(db_path);
  auto published = publish_key_file(path, key);
  if (!published) return fail(published.error());
  // An existing file is refused even if it holds the same key; create_key_file would adopt it
  // instead.
  if (!*published) {
    return fail(
        DomainError::internal(fmt::format("master key file {}: already exists", path.string())));
  }
  return {};
}

}  // namespace tallvane::storage
