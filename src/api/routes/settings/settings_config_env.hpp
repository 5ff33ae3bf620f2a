// Writing a saved setting through to `config.env`, the file start-up reads
// before the database opens: only the copy beside the executable, and only
// when it exists (it is never created here). The new text replaces the file
// at once (a temporary file beside it, then a rename), so start-up never
// reads a half-written file; a file without write permission for its owner
// is left alone.
// Thread-safety: two calls at once each replace the file whole; the last
// rename decides its content.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::api::routes::settings {

// The text of `old_text` with the line of `key` set to "key=value": every line
// that (after leading white space) begins with "key=" replaced, the lines
// joined with CR LF and no line break after the last; without such a line,
// the old text with its trailing white space removed, CR LF, the new line and
// CR LF.
std::string rewrite_config_env_text(std::string_view old_text, std::string_view key,
                                    std::string_view value);

// Rewrites `file` as above. A file whose metadata cannot be read is no
// failure and is not created; read, permission and write failures are the
// failure text.
std::expected<void, std::string> sync_setting_to_config_file(const std::filesystem::path& file,
                                                             std::string_view key,
                                                             std::string_view value);

// The same for `config.env` in the executable's folder (or the folder set
// below).
std::expected<void, std::string> sync_setting_to_config_env(std::string_view key,
                                                            std::string_view value);

// Replaces the folder whose `config.env` is written (tests); nullopt restores
// the executable's folder.
void set_config_env_folder(std::optional<std::filesystem::path> folder);

}  // namespace tallvane::api::routes::settings
