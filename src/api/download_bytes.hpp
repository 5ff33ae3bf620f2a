#pragma once

// The bytes on disk of the finished files being downloaded at once, in all:
// each download holds its file (an unnamed temporary file, or one a build
// made) until its last byte went or its connection closed, however slowly
// it is read, so without a bound in all many slow readers fill the disk.
// A build writing its file counts too, as the largest file entered so far
// (begin_build), until it is done: the files being read and those being
// built stay within the bound together. Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tallvane::api {

// The bound in all: 1 GiB, room for a few of the largest administration's
// bundles and audit files being read at once, and what the server may put
// on disk beside its idle state, as it may in memory.
inline constexpr std::uint64_t kDownloadBytesAtOnce = 1ULL * 1024 * 1024 * 1024;
// How long a refused download is asked to wait before trying again.
inline constexpr int kDownloadRetryAfterSeconds = 30;

class DownloadBytes {
 public:
  explicit DownloadBytes(std::uint64_t limit = kDownloadBytesAtOnce) : limit_(limit) {}
  // Holds `bytes` until the hold is let go; null when they would pass the
  // bound (a download alone always fits, so none is refused forever).
  std::shared_ptr<void> enter(std::uint64_t bytes);
  // Room for a file being built, counted as the largest file entered so far
  // until the hold is let go (before its file is entered); null when that
  // would pass the bound (with nothing held a build always begins).
  std::shared_ptr<void> begin_build();
  std::uint64_t held() const { return held_->load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  // Shared with the holds, which may outlive this object.
  std::shared_ptr<std::atomic<std::uint64_t>> held_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> largest_{0};
};

}  // namespace tallvane::api
