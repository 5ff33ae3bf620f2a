/*
 * Spools a request body to a uniquely named file and later offers it as one block of bytes. The
 * connection creates the file, appends chunks and finishes it; BodyBytes::of then reopens it by
 * path and maps it, or points at the in-memory body.
 */
#include "http/body_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "http/request.hpp"
#include "platform/file_io.hpp"
#include "platform/temp_folder.hpp"

namespace tallvane::http {

std::expected<std::shared_ptr<BodyFile>, std::string> BodyFile::create(
    const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path base = folder.empty() ? platform::temp_folder(ec) : folder;
  if (ec) return std::unexpected(ec.message());
  // mkostemp replaces the six X in place, so `name` holds the real path afterwards.
  std::string name = (base / "tallvane_body_XXXXXX").string();
  // mkstemp makes the file owner-only (0600) under a name nobody else holds.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
  return std::shared_ptr<BodyFile>(new BodyFile(std::filesystem::path(std::move(name)), fd));
}

BodyFile::~BodyFile() {
  finish();
  ::unlink(path_.c_str());
}

std::expected<void, std::string> BodyFile::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected("the body file is closed");
  if (!platform::write_all(fd_, bytes)) {
    return std::unexpected(path_.string() + ": " + std::strerror(errno));
  }
  // Counted only after a complete write; `size_` later sets the mapped length.
  size_ += bytes.size();
  return {};
}

void BodyFile::finish() {
  // Safe to repeat: the -1 keeps the destructor from closing a descriptor twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<BodyBytes, std::string> BodyBytes::of(const Request& request) {
  BodyBytes out;
  if (!request.body_file) {
    // No copy is made, so the request must outlive this object.
    out.bytes_ = request.body;
    return out;
  }
  const std::uint64_t size = request.body_file->size();
  // mmap refuses a length of 0, so an empty file yields an empty view.
  if (size == 0) return out;
  const int fd = ::open(request.body_file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved first because close may overwrite errno; the mapping outlasts the descriptor.
  const int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected(std::strerror(err));
  out.mapping_ = map;
  out.mapped_size_ = static_cast<std::size_t>(size);
  out.bytes_ = std::string_view(static_cast<const char*>(map), out.mapped_size_);
  return out;
}

// Emptying the source leaves one owner, so the mapping is released once.
BodyBytes::BodyBytes(BodyBytes&& o) noexcept
    : bytes_(std::exchange(o.bytes_, {})),
      mapping_(std::exchange(o.mapping_, nullptr)),
      mapped_size_(std::exchange(o.mapped_size_, 0)) {}

BodyBytes::~BodyBytes() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_size_);
}

}  // namespace tallvane::http
