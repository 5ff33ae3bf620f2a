// platform temp_folder — the temporary folder of this server's database: a
// folder of its own inside the system's temporary folder, named after the
// database file, where spooled request bodies and export archives go. A
// start takes it over and empties it (what a killed server of the same
// database left: its server is not running, since one server holds a
// database), and another server sharing the system's folder keeps its own.
// Thread-safety: claim_temp_folder once at start, before temp files are
// made; temp_folder from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tallvane::platform {

// The folder of the database at `database_file` inside `parent` (the
// system's temporary folder when empty): "tallvane-" and the first 16 hex
// digits of the SHA-256 of the file's canonical path.
std::filesystem::path temp_folder_for(const std::filesystem::path& database_file,
                                      const std::filesystem::path& parent = {});

struct ClaimedTempFolder {
  std::filesystem::path folder;
  std::uint64_t removed_entries = 0;  // what an earlier server left in it
  std::uint64_t removed_bytes = 0;
};

// Makes (or takes over) the database's folder, owner-only, removes all it
// holds and makes it the process's temp_folder. Refused (and nothing
// removed) when the name is taken by something that is not a folder of
// this user's: a link, a file, another user's folder.
std::expected<ClaimedTempFolder, std::string> claim_temp_folder(
    const std::filesystem::path& database_file, const std::filesystem::path& parent = {});

// Where temporary files go: the claimed folder, else the system's
// temporary folder (`ec` set when it has none).
std::filesystem::path temp_folder(std::error_code& ec);

}  // namespace tallvane::platform
