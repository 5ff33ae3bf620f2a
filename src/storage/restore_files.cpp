#include "storage/restore_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

namespace {

bool file_begins_with_sqlite_header(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  return in.gcount() == static_cast<std::streamsize>(head.size()) &&
         std::string_view(head.data(), head.size()) == kSqliteFileHeader;
}

std::expected<std::int64_t, std::string> restore_pragma_number(Connection& conn,
                                                               std::string_view pragma) {
  auto row = conn.query_one(pragma);
  if (!row) return std::unexpected(row.error().display());
  if (!row->has_value()) return std::unexpected(fmt::format("{} gave no answer", pragma));
  return (*row)->int64(0);
}

// The core tables every database of this product has had from the start.
constexpr std::string_view kCoreTablesQuery = R"sql(
  SELECT COUNT(*) FROM sqlite_master
  WHERE type = 'table' AND name IN ('companies', 'settings', 'users')
)sql";

}  // namespace

void remove_companion_files(const std::filesystem::path& db_file) {
  for (std::string_view suffix : kCompanionSuffixes) {
    std::error_code ignored;
    std::filesystem::remove(db_file.string() + std::string(suffix), ignored);
  }
}

std::filesystem::path database_folder(const std::filesystem::path& db_file) {
  std::filesystem::path folder = db_file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path pending_restore_path(const std::filesystem::path& db_file) {
  return database_folder(db_file) / kPendingRestoreName;
}

std::expected<void, std::string> check_restorable_database(const std::filesystem::path& file) {
  if (!file_begins_with_sqlite_header(file)) {
    return std::unexpected("the file does not begin with the SQLite header");
  }
  OpenFlags flags;
  flags.read_only = true;
  flags.immutable = true;
  auto conn = Connection::open(file.string(), flags);
  if (!conn) return std::unexpected(conn.error().display());

  // A file cut short still opens; its header tells how long it should be.
  auto page_size = restore_pragma_number(**conn, "PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto page_count = restore_pragma_number(**conn, "PRAGMA page_count");
  if (!page_count) return std::unexpected(page_count.error());
  std::error_code ec;
  const auto actual = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  const auto expected_bytes =
      static_cast<std::uint64_t>(*page_size) * static_cast<std::uint64_t>(*page_count);
  if (actual < expected_bytes) {
    return std::unexpected(fmt::format("the file holds {} bytes of the {} its header promises",
                                       actual, expected_bytes));
  }

  auto check = conn.value()->query("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error().display());
  if (check->size() != 1 || check->front().str(0) != "ok") {
    return std::unexpected(
        fmt::format("quick_check: {}", check->empty() ? "no answer" : check->front().str(0)));
  }

  auto tables = restore_pragma_number(**conn, kCoreTablesQuery);
  if (!tables) return std::unexpected(tables.error());
  if (*tables != 3) {
    return std::unexpected("the tables companies, settings and users are not all there");
  }
  return {};
}

std::expected<StagedRestore, StageError> stage_pending_restore(
    const std::filesystem::path& db_file, std::span<const std::string_view> pieces) {
  const std::filesystem::path folder = database_folder(db_file);
  const std::filesystem::path pending = folder / kPendingRestoreName;
  std::string temp = (folder / (std::string(kPendingRestoreName) + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::unexpected(
        StageError{StageFailure::WriteFailed, fmt::format("{}: {}", temp, std::strerror(errno))});
  }

  auto fail = [&](StageFailure kind, std::string detail) {
    ::unlink(temp.c_str());
    return std::unexpected(StageError{kind, std::move(detail)});
  };
  auto fail_errno = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    return fail(StageFailure::WriteFailed,
                fmt::format("{} {}: {}", what, temp, std::strerror(err)));
  };

  std::uint64_t total = 0;
  for (std::string_view piece : pieces) {
    if (!platform::write_all(fd, piece)) return fail_errno("write");
    total += piece.size();
  }
  if (::fsync(fd) != 0) return fail_errno("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(StageFailure::WriteFailed, fmt::format("close {}: {}", temp, std::strerror(err)));
  }

  if (auto checked = check_restorable_database(temp); !checked) {
    return fail(StageFailure::NotADatabase, std::move(checked.error()));
  }

  if (::rename(temp.c_str(), pending.c_str()) != 0) {
    const int err = errno;
    return fail(StageFailure::WriteFailed,
                fmt::format("rename {}: {}", pending.string(), std::strerror(err)));
  }
  // The rename survives a power cut only once the folder's names are synced.
  platform::sync_folder(folder);
  return StagedRestore{pending, total};
}

std::expected<StagedRestore, StageError> stage_pending_restore(const std::filesystem::path& db_file,
                                                               std::string_view image) {
  const std::string_view pieces[] = {image};
  return stage_pending_restore(db_file, pieces);
}

}  // namespace tallvane::storage
