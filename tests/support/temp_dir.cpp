/*
 * Creates a uniquely named folder, writes test files below it and deletes the tree with the
 * object.
 */
#include "support/temp_dir.hpp"
#include "platform/file_io.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tallvane::testing {

namespace fs = std::filesystem;

namespace {

fs::path base_folder() {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  // The error_code overload makes a missing /dev/shm count as "no" instead of throwing.
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return fs::temp_directory_path();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (base_folder() / "tallvane-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern then holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec and are dropped, since a destructor must not throw.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::string_view contents) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

fs::path TempDir::mkdir(std::string_view name) const {
  const fs::path folder = path_ / name;
  fs::create_directories(folder);
  return folder;
}

std::string read_file(const fs::path& file) {
  auto bytes = platform::read_file(file);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace tallvane::testing
