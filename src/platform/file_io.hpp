// platform file_io — whole files and buffers in one go: writing all of a
// buffer, which a single write() does not promise (short writes, EINTR), and
// reading a whole file with a few large reads instead of a character at a
// time through a stream iterator.
// Thread-safety: as the descriptor or file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace tallvane::platform {

// Writes all of `bytes`, retrying short and interrupted writes. False on the
// first failing write, with errno telling why.
bool write_all(int fd, std::string_view bytes);

// The whole file's bytes. The error is the system's reason: the file is
// missing, unreadable, a folder (EISDIR) or a read failed.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Starts the system writing the file's changed pages out, without waiting
// for them, so that a later sync of the file waits only for what was
// changed since. Nothing where the system has no such call.
void start_writeback(int fd);

// A new owner-only file without a name in `folder` (the system's temporary
// folder when empty), open for reading and writing: its bytes go when the
// descriptor closes, also after a crash.
std::expected<UniqueFd, std::error_code> unnamed_temp_file(const std::filesystem::path& folder = {});

}  // namespace tallvane::platform
