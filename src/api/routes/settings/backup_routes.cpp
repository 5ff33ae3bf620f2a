// The backup routes: make a backup now, list the stored backups, download a
// fresh snapshot or a stored backup. All three are for an installation
// administrator (`admin.settings` in company `default`, signed in with a
// session) and work on installation-wide settings only; the request's company
// plays no part. The backup password is read only as a sealed secret and is
// never logged.
#include <filesystem>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/settings/settings_router.hpp"
#include "backup/backup_container.hpp"
#include "backup/backup_files.hpp"
#include "backup/database_snapshot.hpp"
#include "backup/monitor_figures.hpp"
#include "backup/restore_source.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/query_reader.hpp"
#include "core/timestamp.hpp"
#include "http/mime_types.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::routes::settings {

namespace {

constexpr std::string_view kBackupRoutesKey = "admin.settings";
// A message key, not text: the answer sends it with its parameters and leaves the wording to the
// client.
constexpr std::string_view kPlainBackupKeyWarning = "warning.backup.key_file_not_included";

// Puts the failed stage in front of the reason; every stage becomes a storage error. The switch
// has no default, so a compiler can warn when a new stage is not handled; Copy, and any value
// outside the enum, falls through to the general message.
storage::DomainError manual_backup_domain_error(const backup::BackupFailure& failure) {
  switch (failure.stage) {
    case backup::BackupStage::CreateFolder:
      return storage::DomainError::storage("Failed to create backup directory: " + failure.reason);
    case backup::BackupStage::ReadDatabase:
      return storage::DomainError::storage("Read DB failed: " + failure.reason);
    case backup::BackupStage::Encrypt:
      return storage::DomainError::storage("Encrypt failed: " + failure.reason);
    case backup::BackupStage::WriteFile:
      return storage::DomainError::storage("Write failed: " + failure.reason);
    case backup::BackupStage::Copy:
      break;
  }
  return storage::DomainError::storage("Backup failed: " + failure.reason);
}

// Writes one backup and then does the follow-up work: pruning, logging and the monitor figures.
// Each of these relies on `written`, so none may move ahead of create_backup_file.
http::Response handle_backup_now(const AppState& state, http::Request& request) {
  if (auto user = permissions::require_session_permission(state, request, kBackupRoutesKey);
      !user) {
    return error_response(std::move(user.error()));
  }
  // The monotonic clock measures the duration, so an adjustment of the wall clock during the
  // backup does not distort it. The wall clock is used only for the time given to the backup file.
  const auto started = state.clock->monotonic_now();
  storage::Pool& pool = *state.db;
  const std::filesystem::path folder = backup::backup_folder(pool);
  const std::uint64_t keep = backup::backup_keep_count(pool);
  auto password = backup::backup_password(pool);
  // An unreadable password stops the request before any file is written, instead of being taken
  // for "no password" and leading to a plain backup.
  if (!password) return error_response(std::move(password.error()));

  auto written = backup::create_backup_file(pool, folder, *password, state.clock->local_now());
  if (!written) return error_response(manual_backup_domain_error(written.error()));
  // Runs only after the new file exists, so a failed backup never costs an older one. The path of
  // the new file is passed along with the number to keep.
  backup::prune_backups(folder, keep, written->path, false);
  core::log::get("tallvane::backup").info("Manual backup created: {}", written->path.string());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->monotonic_now() - started);
  // Clamped before the cast: a count of -5 would otherwise become 18446744073709551611 as an
  // unsigned value.
  const std::uint64_t duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  backup::write_backup_monitor_stats(pool, written->bytes, duration_ms, true, written->encrypted,
                                     *state.clock);

  core::json::Json out = core::json::Json::object();
  out["status"] = "ok";
  out["file"] = written->path.string();
  out["bytes"] = written->bytes;
  out["encrypted"] = written->encrypted;
  out["duration_ms"] = duration_ms;
  if (!written->encrypted) {
    // A plain backup holds the sealed secrets but not the key that opens
    // them: the key file has to be kept with it.
    out["warning_key"] = kPlainBackupKeyWarning;
    core::json::Json params = core::json::Json::object();
    // Only the file name is sent, without the folder it lies in.
    params["key_file"] =
        storage::master_key_path(backup::database_file_path(pool)).filename().string();
    out["warning_params"] = std::move(params);
  }
  return json_answer(out);
}

// Lists what is in the configured backup folder without opening the database for it; `backup_dir`
// is returned as well, so that an empty list still shows where was looked.
http::Response handle_backup_list(const AppState& state, http::Request& request) {
  if (auto user = permissions::require_session_permission(state, request, kBackupRoutesKey);
      !user) {
    return error_response(std::move(user.error()));
  }
  const std::filesystem::path folder = backup::backup_folder(*state.db);
  auto files = backup::list_backup_files(folder);
  if (!files)
    return error_response(storage::DomainError::storage("read_dir failed: " + files.error()));
  core::json::Json items = core::json::Json::array();
  for (const backup::BackupFileInfo& file : *files) {
    core::json::Json item = core::json::Json::object();
    item["filename"] = file.file_name;
    item["path"] = file.path.string();
    item["bytes"] = file.bytes;
    // A file whose time could not be told keeps its place in the list, with an empty string for
    // `modified`.
    item["modified"] =
        file.modified ? core::Timestamp::from_system(*file.modified).to_rfc3339() : std::string();
    items.push_back(std::move(item));
  }
  core::json::Json out = core::json::Json::object();
  out["backup_dir"] = folder.string();
  out["items"] = std::move(items);
  return json_answer(out);
}

// The presence of the name picks the source: without it a live snapshot is made, with it a stored
// backup is read.
struct BackupDownloadQuery {
  std::optional<std::string> filename;
};

core::query::Result<BackupDownloadQuery> read_backup_download_query(std::string_view raw) {
  BackupDownloadQuery q;
  core::query::RecordReader r;
  r.optional("filename", q.filename);
  return r.read(raw, q);
}

// Both sources end in the same two variables, `bytes` and `name`, so that encryption and headers
// are handled once for either. The caller is checked before an export place is taken, so a refused
// request does not occupy one.
http::Response handle_backup_download(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_backup_download_query);
  if (!q) return std::move(q.error());
  if (auto user = permissions::require_session_permission(state, request, kBackupRoutesKey);
      !user) {
    return error_response(std::move(user.error()));
  }
  // A snapshot or a stored backup is read into memory whole: one of the few
  // export places.
  auto place = enter_export_build(state, request);
  // `place` is not read again but has to live until the handler returns, as the whole file stays
  // in memory until then.
  if (!place) return std::move(place.error());
  std::string bytes;
  std::string name;
  if (!q->filename) {
    // The connection handle lives only in this branch and is gone before the encryption below
    // starts.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // A fresh temporary name per snapshot: two downloads in one second both work.
    auto snapshot = backup::database_snapshot(**conn);
    if (!snapshot) {
      return error_response(
          storage::DomainError::storage("snapshot failed: " + snapshot.error().message));
    }
    bytes = std::move(*snapshot);
    // Local time with hyphens instead of colons, which Windows does not allow in file names:
    // "tallvane_live_2025-03-09_14-05-00.db".
    name = "tallvane_live_" + core::format_civil(state.clock->local_now(), "%Y-%m-%d_%H-%M-%S") +
           ".db";
  } else {
    // Only a backup this server wrote: the same look-up as restore and delete.
    if (!backup::is_stored_backup_name(*q->filename)) {
      return error_response(storage::DomainError::validation("Ongeldige bestandsnaam"));
    }
    auto file = backup::resolve_backup_file(*state.db, *q->filename);
    if (!file) {
      if (file.error().kind == storage::DomainError::Kind::NotFound) {
        // Rebuilt with the name as asked for, so the answer speaks of the file the caller named.
        return error_response(storage::DomainError::not_found("Backup file", *q->filename));
      }
      // The look-up can refuse a name as well; the caller then gets the same validation message as
      // from the check above. The comparison is on the message key, so renaming that key would
      // turn this into the general error.
      if (file.error().message == "error.backup.invalid_filename") {
        return error_response(storage::DomainError::validation("Ongeldige bestandsnaam"));
      }
      return error_response(std::move(file.error()));
    }
    auto stored = backup::read_backup_file(*file);
    if (!stored) return error_response(std::move(stored.error()));
    bytes = std::move(*stored);
    name = *q->filename;
  }

  auto password = backup::backup_password(*state.db);
  if (!password) return error_response(std::move(password.error()));
  // Judged by the content, not the file name: a stored backup that is already a container goes out
  // as it is, without a second layer. With an empty password the bytes are sent plain.
  if (!password->empty() && !backup::is_backup_container(bytes)) {
    // The container carries the master key, as the stored ones do.
    const auto master_key = storage::secret_settings_key();
    // Without a master key at hand the backup is still encrypted with the password, but by the
    // call that is given no key.
    auto sealed = master_key ? backup::encrypt_backup_with_key(bytes, *master_key, *password)
                             : backup::encrypt_backup(bytes, *password);
    if (!sealed) {
      return error_response(
          storage::DomainError::storage("backup encrypt: " + sealed.error().display_text()));
    }
    bytes = std::move(*sealed);
    // Added only when this handler did the encrypting, so a live snapshot ends in ".db.enc" and a
    // stored container keeps its own name.
    name += ".enc";
  }

  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/octet-stream");
  // Built from the final name, so it has to come after the ".enc" step.
  r.headers.set("content-disposition", http::content_disposition(name, "application/octet-stream"));
  r.body = std::move(bytes);
  return r;
}

}  // namespace

// Adds to a router owned by the caller instead of building its own, so these paths share the
// prefix of the settings routes.
void add_backup_routes(http::Router& router, const SharedState& state) {
  router.post("/backup-now", with_state(state, handle_backup_now))
      .get("/backup/list", with_state(state, handle_backup_list))
      .get("/backup/download", with_state(state, handle_backup_download));
}

}  // namespace tallvane::api::routes::settings
