#include "api/download_bytes.hpp"

#include <utility>

namespace tallvane::api {

namespace download_bytes_detail {

bool Shared::take(std::uint64_t bytes, std::uint64_t own) {
  std::uint64_t now = held.load(std::memory_order_relaxed);
  do {
    if (now > own && now + bytes > limit) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void Shared::note_largest(std::uint64_t bytes) {
  std::uint64_t seen = largest.load(std::memory_order_relaxed);
  while (bytes > seen && !largest.compare_exchange_weak(seen, bytes)) {
  }
}

}  // namespace download_bytes_detail

namespace {

struct Hold {
  Hold(std::shared_ptr<download_bytes_detail::Shared> s, std::uint64_t b)
      : shared(std::move(s)), bytes(b) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { shared->held.fetch_sub(bytes, std::memory_order_relaxed); }
  std::shared_ptr<download_bytes_detail::Shared> shared;
  std::uint64_t bytes;
};

}  // namespace

BuildRoom::~BuildRoom() {
  shared_->note_largest(peak_.load(std::memory_order_relaxed));
  shared_->held.fetch_sub(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool BuildRoom::cover(std::uint64_t bytes) {
  if (refused()) return false;
  const std::uint64_t mine = held();
  if (bytes <= mine) return true;
  if (!shared_->take(bytes - mine, mine)) {
    refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  held_.store(bytes, std::memory_order_relaxed);
  if (bytes > peak_.load(std::memory_order_relaxed)) peak_.store(bytes, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<void> BuildRoom::hand_over(std::uint64_t file_bytes) {
  const std::uint64_t mine = held_.exchange(0, std::memory_order_relaxed);
  if (file_bytes > mine) {
    shared_->held.fetch_add(file_bytes - mine, std::memory_order_relaxed);
  } else {
    shared_->held.fetch_sub(mine - file_bytes, std::memory_order_relaxed);
  }
  if (file_bytes > peak_.load(std::memory_order_relaxed)) {
    peak_.store(file_bytes, std::memory_order_relaxed);
  }
  return std::make_shared<Hold>(shared_, file_bytes);
}

std::shared_ptr<BuildRoom> DownloadBytes::begin_build() {
  const std::uint64_t bytes = shared_->largest.load(std::memory_order_relaxed);
  if (!shared_->take(bytes, 0)) return nullptr;
  return std::make_shared<BuildRoom>(shared_, bytes);
}

std::shared_ptr<void> DownloadBytes::enter(std::uint64_t bytes) {
  shared_->note_largest(bytes);
  if (!shared_->take(bytes, 0)) return nullptr;
  return std::make_shared<Hold>(shared_, bytes);
}

}  // namespace tallvane::api
