// The integration master key: 32 bytes under which integration credentials
// (and other secrets the server must replay) are sealed with AES-256-GCM.
// It lives in a key file beside the database, readable by the owner only —
// never in the database it protects. Start-up calls this once, before any
// request or background loop runs; not for concurrent use on one Connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/db.hpp"

namespace tallvane::storage {

using MasterKey = std::array<std::uint8_t, 32>;

// The settings row (company `default`) where older installations kept the key.
inline constexpr std::string_view kLegacyMasterKeySetting = "integrations_master_key";

// The key file for the database at `db_path`: the database file name with
// ".key" appended, in the same folder (e.g. data/tallvane.db.key).
std::filesystem::path master_key_path(const std::filesystem::path& db_path);

// Reads the key file; when it is missing, moves the key from the legacy
// settings row into a new key file (then deletes the row), or else creates a
// new key from the secure random source. The file holds the standard Base64
// text of the 32 bytes (padding, optional final line feed) and is created with
// mode 0600; a file found with wider permissions is narrowed to 0600.
// A key file and a legacy row that disagree are an error: the credentials in
// the database were sealed under one of them and picking one silently could
// lose them. Errors are fatal to start-up. The key is never logged.
Result<MasterKey> load_or_create_master_key(const std::filesystem::path& db_path, Connection& conn);

// How start-up names a key failure after its fatal message: the variant and
// the quoted text, Crypto("...") when a stored key is not a usable key (bad
// Base64, wrong length, a file and a settings row that disagree) and
// Storage("...") when a file or the database could not be read or written.
std::string master_key_diagnostic(const DomainError& error);

}  // namespace tallvane::storage
