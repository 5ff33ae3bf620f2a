#include "backup/backup_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "backup/backup_container.hpp"
#include "core/logging.hpp"
#include "core/timestamp.hpp"
#include "core/uuid.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "storage/restore_files.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::backup {

namespace {

constexpr std::string_view kBackupLogTarget = "tallvane::backup";
// Temporary names of backups being written: they never begin with
// "tallvane_", so neither the listing nor pruning ever sees a partial file.
constexpr std::string_view kPartialPrefix = ".tallvane-backup-";
constexpr std::string_view kPartialSuffix = ".partial";
// A partial file this old belongs to a write that died (a crash, a kill).
constexpr auto kStalePartialAge = std::chrono::hours(24);

std::string backup_errno_text(int err) { return std::generic_category().message(err); }

// Removes the temporary file unless the write got as far as renaming it,
// and any companion file SQLite left beside it.
struct PartialBackupFile {
  std::filesystem::path path;
  bool keep = false;
  ~PartialBackupFile() {
    std::error_code ec;
    if (!keep) std::filesystem::remove(path, ec);
    storage::remove_companion_files(path);
  }
};

struct BackupSqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using BackupSqliteHandle = std::unique_ptr<sqlite3, BackupSqliteCloser>;

std::filesystem::path partial_backup_path(const std::filesystem::path& folder) {
  return folder / (std::string(kPartialPrefix) + core::new_uuid_v4() + std::string(kPartialSuffix));
}

// Creates the file empty and owner-only before anything is written into it:
// a backup holds every company's books and the password hashes.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(backup_errno_text(errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> fsync_backup_file(const std::filesystem::path& file) {
  const platform::UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(backup_errno_text(errno));
  if (::fsync(f.get()) != 0) return std::unexpected(backup_errno_text(errno));
  return {};
}

// Copies every page of the pool's database into `dest` in one step, inside
// one read transaction of the source: a consistent image of all committed
// work, whatever still sits in the write-ahead log.
std::expected<void, std::string> copy_database_into(storage::Pool& pool, sqlite3* dest) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().message);
  sqlite3_backup* run = sqlite3_backup_init(dest, "main", (*conn)->raw(), "main");
  if (run == nullptr) return std::unexpected(std::string(sqlite3_errmsg(dest)));
  int rc = SQLITE_OK;
  // Busy or locked only while another connection holds a conflicting lock
  // for a moment; the copy is tried again a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = sqlite3_backup_step(run, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  sqlite3_backup_finish(run);
  if (rc != SQLITE_DONE) {
    const int dest_rc = sqlite3_errcode(dest);
    return std::unexpected(std::string(sqlite3_errstr(dest_rc != SQLITE_OK ? dest_rc : rc)));
  }
  return {};
}

// The plain backup: the copy goes straight into the temporary file.
std::expected<void, std::string> write_plain_image(storage::Pool& pool,
                                                   const std::filesystem::path& file) {
  if (auto made = create_private_file(file); !made) return made;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  BackupSqliteHandle dest(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(raw ? std::string(sqlite3_errmsg(raw))
                               : std::string(sqlite3_errstr(rc)));
  }
  // The file is made durable as a whole below; a journal for a file nobody
  // else opens would only double the writing.
  if (sqlite3_exec(dest.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(dest.get())));
  }
  if (auto copied = copy_database_into(pool, dest.get()); !copied) return copied;
  dest.reset();
  return {};
}

// The image for sealing: the copy goes into a private in-memory database
// whose pages are then read in place (no second copy of the image).
struct BackupImage {
  BackupSqliteHandle db;
  std::string owned;  // only when SQLite could not hand out its own buffer
  std::string_view bytes;
};

std::expected<BackupImage, std::string> take_backup_image(storage::Pool& pool) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      "file:tallvane_backup_image?vfs=memdb", &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  BackupImage image{BackupSqliteHandle(raw), {}, {}};
  if (rc != SQLITE_OK) {
    return std::unexpected(raw ? std::string(sqlite3_errmsg(raw))
                               : std::string(sqlite3_errstr(rc)));
  }
  // An in-memory database stops growing at 1 GiB unless told otherwise; the
  // container itself holds up to 64 GiB.
  sqlite3_int64 size_limit = sqlite3_int64{64} << 30;
  (void)sqlite3_file_control(image.db.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &size_limit);
  if (auto copied = copy_database_into(pool, image.db.get()); !copied) {
    return std::unexpected(copied.error());
  }
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(image.db.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (bytes != nullptr) {
    image.bytes =
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    return image;
  }
  bytes = sqlite3_serialize(image.db.get(), "main", &size, 0);
  if (bytes == nullptr) return std::unexpected(std::string("out of memory"));
  image.owned.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  image.db.reset();
  image.bytes = image.owned;
  return image;
}

// Writes the parts one after the other into a new owner-only file.
std::expected<void, std::string> write_backup_bytes(const std::filesystem::path& file,
                                                    std::initializer_list<std::string_view> parts) {
  const platform::UniqueFd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!f) return std::unexpected(backup_errno_text(errno));
  for (std::string_view bytes : parts) {
    if (!platform::write_all(f.get(), bytes)) return std::unexpected(backup_errno_text(errno));
  }
  return {};
}

// Makes the temporary file durable, gives it its name and makes the name
// durable: from here on the backup is whole or absent, never partly there.
std::expected<std::uint64_t, std::string> publish_backup(PartialBackupFile& partial,
                                                         const std::filesystem::path& target) {
  if (auto synced = fsync_backup_file(partial.path); !synced) {
    return std::unexpected(synced.error());
  }
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(partial.path, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::rename(partial.path, target, ec);
  if (ec) return std::unexpected(ec.message());
  partial.keep = true;
  // The backup is in place; a folder that cannot be synced only delays its
  // durability, so this is not reported as a failure.
  (void)platform::sync_folder(target.parent_path());
  return size;
}

bool is_partial_file_name(std::string_view name) {
  return name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix);
}

void remove_stale_partials(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_partial_file_name(name)) continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    if (time_ec || now - written < kStalePartialAge) continue;
    std::filesystem::remove(entry.path(), time_ec);
  }
}

}  // namespace

std::filesystem::path database_file_path(const storage::Pool& pool) {
  const std::string& path = pool.path();
  if (path.empty() || path == ":memory:") return {};
  return std::filesystem::path(path);
}

std::filesystem::path default_backup_folder(const std::filesystem::path& db_file) {
  const std::filesystem::path parent = db_file.parent_path();
  return (parent.empty() ? std::filesystem::path(".") : parent) / "backups";
}

std::filesystem::path backup_folder(storage::Pool& pool) {
  const std::string configured =
      storage::setting_get(pool, storage::kDefaultCompany, "backup_path", "");
  if (!configured.empty()) return std::filesystem::path(configured);
  return default_backup_folder(database_file_path(pool));
}

std::string backup_file_name(const core::CivilTime& local_time, bool encrypted) {
  return std::string(kBackupNamePrefix) + core::format_civil(local_time, "%Y-%m-%d_%H-%M") +
         (encrypted ? ".db.enc" : ".db");
}

bool is_backup_file_name(std::string_view name) {
  return name.starts_with(kBackupNamePrefix) &&
         (name.ends_with(".db") || name.ends_with(".db.enc"));
}

std::uint64_t parse_unsigned_setting(std::string_view text, std::uint64_t fallback) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

std::uint64_t backup_keep_count(storage::Pool& pool) {
  return parse_unsigned_setting(
      storage::setting_get(pool, storage::kDefaultCompany, "backup_keep_count", ""),
      kDefaultKeepCount);
}

storage::Result<std::string> backup_password(storage::Pool& pool) {
  auto opened =
      storage::open_secret_setting(pool, storage::kDefaultCompany, "backup_encryption_password");
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->value_or(std::string());
}

std::expected<WrittenBackup, BackupFailure> create_backup_file(storage::Pool& pool,
                                                               const std::filesystem::path& folder,
                                                               std::string_view password,
                                                               const core::CivilTime& local_time) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(BackupFailure{BackupStage::CreateFolder, ec.message()});

  WrittenBackup out;
  out.encrypted = !password.empty();
  out.file_name = backup_file_name(local_time, out.encrypted);
  out.path = folder / out.file_name;
  PartialBackupFile partial{partial_backup_path(folder)};

  if (out.encrypted) {
    auto image = take_backup_image(pool);
    if (!image) return std::unexpected(BackupFailure{BackupStage::ReadDatabase, image.error()});
    // The master key travels inside the container, so the secrets sealed in
    // the database open again wherever the backup is restored.
    const auto master_key = storage::secret_settings_key();
    auto sealed = master_key ? seal_backup_with_key(image->bytes, *master_key, password)
                             : seal_backup(image->bytes, password);
    image->bytes = {};
    image->db.reset();
    std::string().swap(image->owned);
    if (!sealed) {
      return std::unexpected(BackupFailure{BackupStage::Encrypt, sealed.error().display_text()});
    }
    const std::string_view body(reinterpret_cast<const char*>(sealed->body.data()),
                                sealed->body.size());
    if (auto written = write_backup_bytes(partial.path, {sealed->header, body}); !written) {
      return std::unexpected(BackupFailure{BackupStage::WriteFile, written.error()});
    }
    auto size = publish_backup(partial, out.path);
    if (!size) return std::unexpected(BackupFailure{BackupStage::WriteFile, size.error()});
    out.bytes = *size;
    return out;
  }

  if (auto copied = write_plain_image(pool, partial.path); !copied) {
    return std::unexpected(BackupFailure{BackupStage::Copy, copied.error()});
  }
  auto size = publish_backup(partial, out.path);
  if (!size) return std::unexpected(BackupFailure{BackupStage::Copy, size.error()});
  out.bytes = *size;
  return out;
}

std::expected<WrittenBackup, std::string> write_backup(storage::Pool& pool,
                                                       const std::filesystem::path& folder,
                                                       std::uint64_t keep_count,
                                                       std::string_view password,
                                                       const core::Clock& clock) {
  auto& log = core::log::get(kBackupLogTarget);
  auto written = create_backup_file(pool, folder, password, clock.local_now());
  if (!written) {
    const BackupFailure& f = written.error();
    switch (f.stage) {
      case BackupStage::CreateFolder: {
        std::string text = "Failed to create backup directory: " + f.reason;
        log.error("{}", text);
        return std::unexpected(std::move(text));
      }
      case BackupStage::ReadDatabase:
        return std::unexpected("Failed to read db: " + f.reason);
      case BackupStage::Encrypt:
        return std::unexpected("Failed to encrypt backup: " + f.reason);
      case BackupStage::WriteFile:
        return std::unexpected("Failed to write encrypted backup: " + f.reason);
      case BackupStage::Copy: {
        std::string text = "Backup failed: " + f.reason;
        log.error("{}", text);
        return std::unexpected(std::move(text));
      }
    }
    return std::unexpected("Backup failed: " + f.reason);
  }
  if (written->encrypted) {
    log.info("Encrypted backup created: {}", written->path.string());
  } else {
    log.info("Backup created: {}", written->path.string());
  }
  prune_backups(folder, keep_count, written->path, true);
  return std::move(*written);
}

void prune_backups(const std::filesystem::path& folder, std::uint64_t keep_count,
                   const std::filesystem::path& just_written, bool log_removals) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::filesystem::path> backups;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_backup_file_name(name)) backups.push_back(it->path());
  }
  std::sort(backups.begin(), backups.end());
  // Zero would remove the backup just made too; one is the least kept.
  const std::uint64_t keep = std::max<std::uint64_t>(keep_count, 1);
  if (backups.size() > keep) {
    std::uint64_t to_remove = backups.size() - keep;
    auto& log = core::log::get(kBackupLogTarget);
    for (const std::filesystem::path& path : backups) {
      if (to_remove == 0) break;
      if (!just_written.empty() && path == just_written) continue;
      --to_remove;
      std::error_code remove_ec;
      std::filesystem::remove(path, remove_ec);
      if (!log_removals) continue;
      if (remove_ec) {
        log.warn("Failed to remove old backup {}: {}", path.string(), remove_ec.message());
      } else {
        log.info("Removed old backup: {}", path.string());
      }
    }
  }
  remove_stale_partials(folder);
}

std::optional<std::string> file_modified_time(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto at = std::chrono::file_clock::to_sys(written);
  return core::Timestamp::from_system(
             std::chrono::time_point_cast<std::chrono::system_clock::duration>(at))
      .to_rfc3339();
}

std::expected<std::vector<BackupFileInfo>, std::string> list_backup_files(
    const std::filesystem::path& folder) {
  std::vector<BackupFileInfo> items;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return items;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_backup_file_name(name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    BackupFileInfo info;
    info.file_name = name;
    info.path = it->path();
    info.bytes = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
      info.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    items.push_back(std::move(info));
  }
  std::stable_sort(
      items.begin(), items.end(),
      [](const BackupFileInfo& a, const BackupFileInfo& b) { return a.file_name > b.file_name; });
  return items;
}

}  // namespace tallvane::backup
