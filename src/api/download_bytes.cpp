#include "api/download_bytes.hpp"

#include <system_error>
#include <utility>

#include "platform/system_info.hpp"
#include "platform/temp_folder.hpp"

namespace tallvane::api {

DiskFree temp_folder_disk_free() {
  return []() -> std::optional<std::uint64_t> {
    std::error_code ec;
    const auto folder = platform::temp_folder(ec);
    if (ec) return std::nullopt;
    auto space = platform::disk_space(folder);
    if (!space) return std::nullopt;
    return space->available_bytes;
  };
}

namespace download_bytes_detail {

namespace {
// Files told apart for their reservation; past this many one note is
// forgotten for each new one (a build of such a file then reserves nothing
// at first).
constexpr std::size_t kLargestKept = 4096;
}  // namespace

bool Shared::take(const std::string& caller, std::uint64_t bytes, std::uint64_t own) {
  std::unique_lock lock(mu);
  const auto mine = by_caller.find(caller);
  const std::uint64_t holds = mine == by_caller.end() ? 0 : mine->second;
  if (holds > own) {
    // Another file of his is being read or built: the bound in all holds.
    if (held + bytes > limit) return false;
  } else if (held + bytes > limit && disk_free) {
    // His only one: past the bound only the disk refuses it. Looked at
    // without the lock, which others' holds need meanwhile.
    lock.unlock();
    const std::optional<std::uint64_t> free = disk_free();
    lock.lock();
    if (free && *free < bytes + kDiskReserve) return false;
    // Another of his may have come in meanwhile: then the bound holds.
    const auto now_mine = by_caller.find(caller);
    if (now_mine != by_caller.end() && now_mine->second > own && held + bytes > limit) {
      return false;
    }
  }
  held += bytes;
  // A reservation of nothing leaves no entry (give_back would never remove it).
  if (bytes != 0) by_caller[caller] += bytes;
  return true;
}

void Shared::give_back(const std::string& caller, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu);
  held -= std::min(held, bytes);
  auto it = by_caller.find(caller);
  if (it == by_caller.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) by_caller.erase(it);
}

void Shared::note_largest(const std::string& what, std::uint64_t bytes) {
  std::lock_guard lock(mu);
  auto it = largest_of.find(what);
  if (it != largest_of.end()) {
    it->second = std::max(it->second, bytes);
    return;
  }
  if (largest_of.size() >= kLargestKept) largest_of.erase(largest_of.begin());
  largest_of.emplace(what, bytes);
}

std::uint64_t Shared::largest(const std::string& what) {
  std::lock_guard lock(mu);
  auto it = largest_of.find(what);
  return it == largest_of.end() ? 0 : it->second;
}

}  // namespace download_bytes_detail

namespace {

struct Hold {
  Hold(std::shared_ptr<download_bytes_detail::Shared> s, std::string c, std::uint64_t b)
      : shared(std::move(s)), caller(std::move(c)), bytes(b) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { shared->give_back(caller, bytes); }
  std::shared_ptr<download_bytes_detail::Shared> shared;
  std::string caller;
  std::uint64_t bytes;
};

}  // namespace

BuildRoom::~BuildRoom() {
  std::lock_guard lock(mu_);
  shared_->note_largest(what_, peak_);
  shared_->give_back(caller_, held_);
}

bool BuildRoom::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::uint64_t BuildRoom::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool BuildRoom::cover(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (refused_) return false;
  if (bytes <= held_) return true;
  if (!shared_->take(caller_, bytes - held_, held_)) {
    refused_ = true;
    return false;
  }
  held_ = bytes;
  peak_ = std::max(peak_, bytes);
  return true;
}

std::shared_ptr<void> BuildRoom::hand_over(std::uint64_t file_bytes) {
  std::lock_guard lock(mu_);
  const std::uint64_t mine = std::exchange(held_, 0);
  if (file_bytes > mine) {
    std::lock_guard shared_lock(shared_->mu);
    shared_->held += file_bytes - mine;
    shared_->by_caller[caller_] += file_bytes - mine;
  } else {
    shared_->give_back(caller_, mine - file_bytes);
  }
  peak_ = std::max(peak_, file_bytes);
  return std::make_shared<Hold>(shared_, caller_, file_bytes);
}

std::shared_ptr<BuildRoom> DownloadBytes::begin_build(const std::string& caller,
                                                      const std::string& what) {
  const std::uint64_t bytes = shared_->largest(what);
  if (!shared_->take(caller, bytes, 0)) return nullptr;
  return std::make_shared<BuildRoom>(shared_, caller, what, bytes);
}

std::shared_ptr<void> DownloadBytes::enter(const std::string& caller, std::uint64_t bytes) {
  if (!shared_->take(caller, bytes, 0)) return nullptr;
  return std::make_shared<Hold>(shared_, caller, bytes);
}

std::uint64_t DownloadBytes::held() const {
  std::lock_guard lock(shared_->mu);
  return shared_->held;
}

std::uint64_t DownloadBytes::held_by(const std::string& caller) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->by_caller.find(caller);
  return it == shared_->by_caller.end() ? 0 : it->second;
}

}  // namespace tallvane::api
