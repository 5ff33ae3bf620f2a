// web config — what the server must know before its database is open: the
// optional `config.env` file (applied to the process environment once, before
// logging exists) and the readers of the start-up environment variables.
// Start-up calls load_config_file() on its one thread before anything else
// reads the environment; the readers are pure and safe from any thread.
#pragma once

#include <chrono>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace tallvane::web {

inline constexpr std::string_view kConfigFileName = "config.env";

struct ConfigEntry {
  std::string key;
  std::string value;

  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

// The entries of a config.env text, top to bottom: each line (LF or CRLF) is
// trimmed of Unicode white space; blank lines, lines starting with "#" and
// lines without "=" are passed over; the rest is split at the first "=" into
// a trimmed key and a trimmed, literal value. Lines whose key is empty or that
// hold a NUL cannot become environment variables and are passed over too.
// nullopt when the text is not valid UTF-8: then nothing of it counts.
std::optional<std::vector<ConfigEntry>> parse_config_env(std::string_view text);

// The config.env that start-up uses: beside the executable when any entry of
// that name exists there (even one that cannot be read), else in the working
// folder, else none.
std::optional<std::filesystem::path> find_config_file(
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& working_dir);

// Finds config.env and sets its entries in the process environment, replacing
// values already there (a later line wins over an earlier one). A file that
// cannot be read or is not UTF-8 is passed over silently. Returns the entries
// applied (for tests). REQUIRES: no other thread reads the environment.
std::vector<ConfigEntry> load_config_file(
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& working_dir);

// A variable's value, or nullopt when it is not set or not valid UTF-8 (which
// counts as not set for every start-up variable).
std::optional<std::string> env_text(const platform::EnvLookup& env, std::string_view name);

// TALLVANE_LOCK_WAIT: how long a start waits, in whole seconds (0 to 3600),
// for a write lock held elsewhere before it updates the schema and seeds;
// `fallback` when unset or not such a number.
std::chrono::seconds start_lock_wait(const platform::EnvLookup& env, std::chrono::seconds fallback);

// TALLVANE_SINGLE_USER asks for single-user mode: its trimmed value is exactly
// "1", "on", "yes" or "true" (lower case only).
bool single_user_requested(const platform::EnvLookup& env);

}  // namespace tallvane::web
