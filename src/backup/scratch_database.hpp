// A private working copy of a backup's database image in the system's
// temporary folder ("<prefix>_<uuid>.db", owner-only, made with O_EXCL so it
// never follows or replaces a file already there). The copy and the files
// SQLite may keep beside it are removed when the object goes, on every path
// out of a request. Thread-safety: one owner.
#pragma once

#include <filesystem>
#include <string_view>

#include "storage/domain_error.hpp"

namespace tallvane::backup {

class ScratchDatabase {
 public:
  // Writes `image` to a new file; Storage "temp-file: {}" when it cannot.
  static storage::Result<ScratchDatabase> write(std::string_view prefix, std::string_view image);
  ScratchDatabase(ScratchDatabase&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDatabase& operator=(ScratchDatabase&&) = delete;
  ScratchDatabase(const ScratchDatabase&) = delete;
  ~ScratchDatabase();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDatabase(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tallvane::backup
