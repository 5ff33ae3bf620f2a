// Request bodies that go to a temporary file as they arrive instead of into
// memory: routes that take large uploads ask for it through
// ServerOptions::spool_body, and their handlers find the file in
// Request::body_file (`body` stays empty). The file is made owner-only in the
// system's temporary folder under a random name and removed when the last
// holder lets go, however the request ends. BodyBytes gives a handler the
// whole body as one view either way. Thread-safety: one writer (the
// connection) while the request arrives, then read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tallvane::http {

struct Request;

class BodyFile {
 public:
  // A new empty file in `folder` (default: the system's temporary folder).
  static std::expected<std::shared_ptr<BodyFile>, std::string> create(
      const std::filesystem::path& folder = {});
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Appends bytes at the end; the error text of the failed write.
  std::expected<void, std::string> append(std::string_view bytes);
  // Closes the writing side; the content is complete.
  void finish();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  BodyFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole request body as one view: `body`, or the spooled file mapped
// read-only (its pages come from the file cache, not the heap). Move-only;
// the view lives as long as this object.
class BodyBytes {
 public:
  static std::expected<BodyBytes, std::string> of(const Request& request);
  BodyBytes(BodyBytes&& o) noexcept;
  BodyBytes& operator=(BodyBytes&&) = delete;
  BodyBytes(const BodyBytes&) = delete;
  ~BodyBytes();

  std::string_view bytes() const { return bytes_; }

 private:
  BodyBytes() = default;
  std::string_view bytes_;
  void* mapping_ = nullptr;
  std::size_t mapped_size_ = 0;
};

}  // namespace tallvane::http
