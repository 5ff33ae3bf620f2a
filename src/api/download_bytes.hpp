#pragma once

// The bytes on disk of the finished files being downloaded at once, in all:
// each download holds its file (an unnamed temporary file, or one a build
// made) until its last byte went or its connection closed, however slowly
// it is read, so without a bound in all many slow readers fill the disk.
// A build counts too, from its start until its file is handed over: at
// first as the most any file or build held so far (begin_build), then as
// all it has on disk while it writes (its file so far and the files it
// writes on the way there, such as an archive's entries), when that is
// more (BuildRoom::cover). The files being read and those being built stay
// within the bound together. Thread-safe.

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

namespace download_bytes_detail {
struct Shared {
  explicit Shared(std::uint64_t l) : limit(l) {}
  const std::uint64_t limit;
  std::atomic<std::uint64_t> held{0};
  // The most one file or one build held so far: what a build reserves.
  std::atomic<std::uint64_t> largest{0};
  // Adds `bytes` to `held` unless that passes the bound while more than
  // `own` (the caller's own bytes) is held.
  bool take(std::uint64_t bytes, std::uint64_t own);
  void note_largest(std::uint64_t bytes);
};
}  // namespace download_bytes_detail

// A build's room: its reservation, grown to what the build has on disk.
// Let go (or handed over) when the build is done; what it held at most is
// what the next build reserves.
class BuildRoom {
 public:
  explicit BuildRoom(std::shared_ptr<download_bytes_detail::Shared> shared, std::uint64_t bytes)
      : shared_(std::move(shared)), held_(bytes), peak_(bytes) {}
  BuildRoom(const BuildRoom&) = delete;
  BuildRoom& operator=(const BuildRoom&) = delete;
  ~BuildRoom();

  // The build has `bytes` on disk now: past what the room holds, the rest
  // is taken too. False (and nothing taken) when that would pass the bound
  // while others hold bytes: the build is to stop, and stays refused.
  bool cover(std::uint64_t bytes);
  bool refused() const { return refused_.load(std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // The build is done and its file of `file_bytes` is to be read: the file
  // keeps that much of the room (never refused, as it is held already; more
  // is taken if the file is larger) and the rest goes back. The hold of the
  // file, let go with it; the room holds nothing after.
  std::shared_ptr<void> hand_over(std::uint64_t file_bytes);

 private:
  std::shared_ptr<download_bytes_detail::Shared> shared_;
  std::atomic<std::uint64_t> held_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> refused_{false};
};

class DownloadBytes {
 public:
  explicit DownloadBytes(std::uint64_t limit = kDownloadBytesAtOnce)
      : shared_(std::make_shared<download_bytes_detail::Shared>(limit)) {}
  // Holds `bytes` until the hold is let go; null when they would pass the
  // bound (a download alone always fits, so none is refused forever).
  std::shared_ptr<void> enter(std::uint64_t bytes);
  // Room for a build, reserving the most any file or build held so far;
  // null when that would pass the bound (with nothing held a build always
  // begins).
  std::shared_ptr<BuildRoom> begin_build();
  std::uint64_t held() const { return shared_->held.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return shared_->limit; }

 private:
  // Shared with the holds, which may outlive this object.
  std::shared_ptr<download_bytes_detail::Shared> shared_;
};

}  // namespace tallvane::api
