// web restore — where the database lives and the hand-over of a pending
// restore. The restore endpoints stage a restored database as
// `pending_restore.db` beside the live file (storage::stage_pending_restore);
// the next start sets the live file aside as `pre_restore_<local time>.db` and
// puts the restored one in its place (activate_pending_restore). The running
// server never swaps its database. activate_pending_restore runs on the
// start-up thread before the pool exists.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/clock.hpp"
#include "platform/environment.hpp"

namespace tallvane::web {

struct DatabaseLocation {
  // DATABASE_URL as the pool receives it (the default URL when it is unset,
  // empty or not UTF-8).
  std::string url;
  // The database file, read from the URL by the pool's own parser, so the
  // hand-over addresses the file the pool opens. nullopt for an in-memory
  // database and for a URL the pool will refuse anyway.
  std::optional<std::filesystem::path> file;
};

// Reads DATABASE_URL and, for a URL that begins with "sqlite:./", makes the
// database's folder (a failure is left for the pool to report). Never fails.
DatabaseLocation locate_database(const platform::EnvLookup& env);

enum class RestoreOutcome {
  None,              // no pending file: nothing done, nothing logged
  Activated,         // the pending file is the live database now
  NotADatabase,      // the pending file is no SQLite database: left untouched
  SetAsideFailed,    // the live file could not be moved: everything left as it was
  ActivationFailed,  // the pending file could not be moved: the live file was put back
  RollbackFailed,    // ... and could not be put back: the live name is empty
};

// Hands over a pending restore. The live file moves aside together with its
// companions (so the restored file never meets the set-aside database's
// write-ahead log, and the kept copy stays complete); only then is the pending
// file renamed to the live name. When that rename fails, the live file and its
// companions are put back, so the server never starts on a new empty
// database. A master key staged with the pending file (the key an encrypted
// backup carried, bound to that very file) moves in with it: the live key
// file goes aside with the live file (`pre_restore_<time>.db.key`) and the
// carried key becomes the key file, or on failure everything is put back.
// Without a carried key the live key file stays. Every step is logged.
// RollbackFailed must stop start-up: opening the database would create an
// empty one while the data lies in the kept copy.
// `rename` does each move (default: a plain rename within the folder); tests
// replace it to make a step fail.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;
RestoreOutcome activate_pending_restore(const std::filesystem::path& db_file,
                                        const core::Clock& clock = core::system_clock(),
                                        const RenameFn& rename = {});

}  // namespace tallvane::web
