// tallvane::testing::TempDir — a fresh folder for one test, removed with
// everything in it when the object goes. Made in /dev/shm when that is
// writable (SQLite commits are then cheap), else in the system temp folder.
// One object per test; not shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `contents` to path() / name, making the folders above it.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;
  // Makes path() / name with its parents.
  std::filesystem::path mkdir(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace tallvane::testing
