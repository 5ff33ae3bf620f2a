#pragma once

// The bytes on disk of the finished files being downloaded at once: each
// download holds its file (an unnamed temporary file, or one a build made)
// until its last byte went or its connection closed, however slowly it is
// read. A build counts too, from its start until its file is handed over:
// at first as the most a build of the same file held before (begin_build),
// then as all it has on disk while it writes (its file so far and the files
// it writes on the way there, such as an archive's entries), when that is
// more (BuildRoom::cover).
//
// The files are counted per caller (client_identity_key) as well as in all.
// A caller's file or build is refused past the bound in all only while he
// holds another: a slow reader's file is his, so however many people read
// slowly, one who holds nothing still has his file. That one is bounded by
// the disk instead (a file on disk is disk, not memory): refused when the
// temporary folder's file system would keep less than kDiskReserve free.
// Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tallvane::api {

// The bound in all: 1 GiB, room for a few of the largest administration's
// bundles and audit files being read at once.
inline constexpr std::uint64_t kDownloadBytesAtOnce = 1ULL * 1024 * 1024 * 1024;
// What a file of a caller who holds nothing leaves free on the disk at least.
inline constexpr std::uint64_t kDiskReserve = 512ULL * 1024 * 1024;
// How long a refused download is asked to wait before trying again.
inline constexpr int kDownloadRetryAfterSeconds = 30;

// Free bytes on the file system the files go to; nullopt: not known (then
// a caller who holds nothing is never refused).
using DiskFree = std::function<std::optional<std::uint64_t>()>;
// The free space of the process's temporary folder (platform::temp_folder).
DiskFree temp_folder_disk_free();

namespace download_bytes_detail {
struct Shared {
  Shared(std::uint64_t l, DiskFree d) : limit(l), disk_free(std::move(d)) {}
  const std::uint64_t limit;
  const DiskFree disk_free;
  std::mutex mu;
  std::uint64_t held = 0;
  std::unordered_map<std::string, std::uint64_t> by_caller;
  // The most a build of each file (route and company) held: what the next
  // build of it reserves.
  std::unordered_map<std::string, std::uint64_t> largest_of;
  // Adds `bytes` to `caller`'s and the total unless the caller holds more
  // than `own` (the bytes of the room asking) and that passes the bound,
  // or he holds no more and the disk would keep too little free.
  bool take(const std::string& caller, std::uint64_t bytes, std::uint64_t own);
  void give_back(const std::string& caller, std::uint64_t bytes);
  void note_largest(const std::string& what, std::uint64_t bytes);
  std::uint64_t largest(const std::string& what);
};
}  // namespace download_bytes_detail

// A build's room: its reservation, grown to what the build has on disk.
// Let go (or handed over) when the build is done; what it held at most is
// what the next build of the same file reserves.
class BuildRoom {
 public:
  BuildRoom(std::shared_ptr<download_bytes_detail::Shared> shared, std::string caller,
            std::string what, std::uint64_t bytes)
      : shared_(std::move(shared)),
        caller_(std::move(caller)),
        what_(std::move(what)),
        held_(bytes),
        peak_(bytes) {}
  BuildRoom(const BuildRoom&) = delete;
  BuildRoom& operator=(const BuildRoom&) = delete;
  ~BuildRoom();

  // The build has `bytes` on disk now: past what the room holds, the rest
  // is taken too. False (and nothing taken) when that is refused (see
  // DownloadBytes): the build is to stop, and stays refused.
  bool cover(std::uint64_t bytes);
  bool refused() const;
  std::uint64_t held() const;

  // The build is done and its file of `file_bytes` is to be read: the file
  // keeps that much of the room (never refused, as it is held already; more
  // is taken if the file is larger) and the rest goes back. The hold of the
  // file, let go with it; the room holds nothing after.
  std::shared_ptr<void> hand_over(std::uint64_t file_bytes);

 private:
  std::shared_ptr<download_bytes_detail::Shared> shared_;
  const std::string caller_;
  const std::string what_;
  mutable std::mutex mu_;
  std::uint64_t held_;
  std::uint64_t peak_;
  bool refused_ = false;
};

class DownloadBytes {
 public:
  explicit DownloadBytes(std::uint64_t limit = kDownloadBytesAtOnce, DiskFree disk_free = {})
      : shared_(std::make_shared<download_bytes_detail::Shared>(limit, std::move(disk_free))) {}
  // Holds `bytes` of `caller` until the hold is let go; null when refused.
  std::shared_ptr<void> enter(const std::string& caller, std::uint64_t bytes);
  std::shared_ptr<void> enter(std::uint64_t bytes) { return enter(std::string(), bytes); }
  // Room for a build of `what` (a route and its company) for `caller`,
  // reserving the most a build of it held before; null when refused.
  std::shared_ptr<BuildRoom> begin_build(const std::string& caller, const std::string& what);
  std::uint64_t held() const;
  std::uint64_t held_by(const std::string& caller) const;
  std::uint64_t limit() const { return shared_->limit; }

 private:
  // Shared with the holds, which may outlive this object.
  std::shared_ptr<download_bytes_detail::Shared> shared_;
};

}  // namespace tallvane::api
