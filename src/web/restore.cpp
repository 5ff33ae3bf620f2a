#include "web/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/logging.hpp"
#include "platform/paths.hpp"
#include "storage/database_url.hpp"
#include "storage/master_key.hpp"
#include "storage/restore_files.hpp"
#include "web/config.hpp"

namespace tallvane::web {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool looks_like_sqlite(const fs::path& p, std::string& why) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) {
    why = fmt::format("{} is not a regular file", p.string());
    return false;
  }
  std::ifstream in(p, std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size()) ||
      std::string_view(head.data(), head.size()) != storage::kSqliteFileHeader) {
    why = fmt::format("{} is not an SQLite database", p.string());
    return false;
  }
  return true;
}

// "pre_restore_2025-01-31_23-59-07.db"; a name already taken (two hand-overs
// within one second) gets "_2", "_3", ... so no kept copy is ever replaced.
fs::path kept_copy_path(const fs::path& folder, const core::Clock& clock) {
  const core::CivilTime t = clock.local_now();
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.date.year(),
                                        t.date.month(), t.date.day(), t.hour, t.minute, t.second);
  fs::path candidate = folder / fmt::format("pre_restore_{}.db", stamp);
  for (int n = 2; entry_exists(candidate); ++n) {
    candidate = folder / fmt::format("pre_restore_{}_{}.db", stamp, n);
  }
  return candidate;
}

struct Move {
  fs::path from;
  fs::path to;
};

// Moves every pair whose source exists; on the first failure moves the done
// ones back and reports the error.
std::error_code move_all(const RenameFn& rename, const std::vector<Move>& moves,
                         std::vector<Move>& done) {
  for (const Move& m : moves) {
    if (!entry_exists(m.from)) continue;
    if (std::error_code ec = rename(m.from, m.to)) return ec;
    done.push_back(m);
  }
  return {};
}

std::error_code move_back(const RenameFn& rename, const std::vector<Move>& done) {
  std::error_code first;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec = rename(it->to, it->from);
    if (ec && !first) first = ec;
  }
  return first;
}

}  // namespace

DatabaseLocation locate_database(const platform::EnvLookup& env) {
  DatabaseLocation out;
  out.url = env_text(env, "DATABASE_URL").value_or(std::string());
  // An empty URL is the default database, not a private temporary one.
  if (out.url.empty()) out.url = storage::kDefaultDatabaseUrl;

  auto parsed = storage::parse_database_url(out.url);
  if (!parsed || parsed->in_memory()) return out;
  out.file = fs::path(parsed->path);
  if (out.url.starts_with("sqlite:./")) {
    std::error_code ignored;
    const fs::path folder = out.file->parent_path();
    if (!folder.empty()) fs::create_directories(folder, ignored);
  }
  return out;
}

static std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

RestoreOutcome activate_pending_restore(const fs::path& db_file, const core::Clock& clock,
                                        const RenameFn& rename_fn) {
  const RenameFn& rename = rename_fn ? rename_fn : RenameFn(plain_rename);
  const fs::path pending = storage::pending_restore_path(db_file);
  if (!entry_exists(pending)) return RestoreOutcome::None;
  auto& log = core::log::get("tallvane");

  // A pending file that is no database would put the server on a file it
  // cannot open; leave it for the operator and keep the live database.
  if (std::string why; !looks_like_sqlite(pending, why)) {
    log.error("Restore activation failed: {}", why);
    return RestoreOutcome::NotADatabase;
  }

  const fs::path folder = storage::database_folder(db_file);
  const fs::path kept = kept_copy_path(folder, clock);
  std::vector<Move> set_aside{{db_file, kept}};
  for (std::string_view suffix : storage::kCompanionSuffixes) {
    set_aside.push_back({with_suffix(db_file, suffix), with_suffix(kept, suffix)});
  }

  // The master key the restored backup carried replaces the live one, which
  // stays with the database it belongs to (the kept copy). A key staged for
  // another file than this pending one is never installed.
  const fs::path pending_key = storage::pending_master_key_path(db_file);
  std::optional<storage::MasterKey> carried;
  if (auto read = storage::read_pending_master_key(pending_key, pending); !read) {
    log.error("Restore: the key staged with it cannot be read and is not used: {}",
              read.error().display());
  } else if (read->has_value()) {
    carried = **read;
  } else if (entry_exists(pending_key)) {
    log.error("Restore: {} does not belong to {} and is not used", pending_key.string(),
              pending.string());
  }
  const fs::path live_key = storage::master_key_path(db_file);
  if (carried) set_aside.push_back({live_key, storage::master_key_path(kept)});

  const bool had_live = entry_exists(db_file);
  std::vector<Move> moved;
  if (std::error_code ec = move_all(rename, set_aside, moved)) {
    // Activating now would overwrite the live database: keep everything.
    move_back(rename, moved);
    log.error("Kon huidige database niet opzij zetten: {}", ec.message());
    return RestoreOutcome::SetAsideFailed;
  }
  if (had_live) log.info("Huidige database bewaard als {}", kept.string());

  if (carried) {
    auto installed = storage::install_master_key_file(db_file, *carried);
    OPENSSL_cleanse(carried->data(), carried->size());
    if (!installed) {
      log.error("Restore activation failed: {}", installed.error().display());
      if (std::error_code back = move_back(rename, moved)) {
        log.error("Kon huidige database niet terugzetten van {}: {}", kept.string(),
                  back.message());
        platform::sync_folder(folder);
        return RestoreOutcome::RollbackFailed;
      }
      platform::sync_folder(folder);
      return RestoreOutcome::ActivationFailed;
    }
  }

  if (std::error_code ec = rename(pending, db_file)) {
    log.error("Restore activation failed: {}", ec.message());
    // The restored key goes too, so the old key comes back beside the old file.
    if (carried) ::unlink(live_key.c_str());
    if (moved.empty()) return RestoreOutcome::ActivationFailed;
    if (std::error_code back = move_back(rename, moved)) {
      log.error("Kon huidige database niet terugzetten van {}: {}", kept.string(), back.message());
      platform::sync_folder(folder);
      return RestoreOutcome::RollbackFailed;
    }
    platform::sync_folder(folder);
    log.info(
        "Huidige database teruggezet; de restore wordt bij de volgende start opnieuw geprobeerd");
    return RestoreOutcome::ActivationFailed;
  }
  ::unlink(pending_key.c_str());
  platform::sync_folder(folder);
  if (carried) log.info("Master key of the restored backup installed in {}", live_key.string());
  log.info("Pending restore geactiveerd — nieuwe live database: {}", db_file.string());
  return RestoreOutcome::Activated;
}

}  // namespace tallvane::web
