// The update check: the running version against the release manifest (JSON
// with `latest`, `download_url`, `notes`, `released_at`) at the
// `update_check_url` setting of company `default`, fetched anew on every call
// while `update_check_enabled` is not exactly "false". Every failure is an
// answer of its own ("check_failed"), never an error. The address must be
// https, or http to a loopback host; any other address is refused unasked.
// Thread-safety: stateless; each check builds its own HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::settings {

// The manifest address of a fresh installation.
inline constexpr std::string_view kDefaultUpdateCheckUrl =
    "https://www.tallvane.nl/downloads/tallvane/release.json";

using VersionTriple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// Major, minor and patch of a version text: trimmed, every leading "v"
// removed, split at every character that is no ASCII digit; a missing, empty
// or too large piece counts 0 ("V1.2" gives 0, 1, 2).
VersionTriple parse_version(std::string_view text);

// The answer of GET /version-check; waits at most `timeout` for the manifest.
core::json::Json check_for_update(storage::Pool& pool,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tallvane::api::routes::settings
