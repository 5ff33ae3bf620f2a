#include "api/download_bytes.hpp"

#include <utility>

namespace tallvane::api {

std::shared_ptr<void> DownloadBytes::begin_build() {
  return enter(largest_.load(std::memory_order_relaxed));
}

std::shared_ptr<void> DownloadBytes::enter(std::uint64_t bytes) {
  std::uint64_t largest = largest_.load(std::memory_order_relaxed);
  while (bytes > largest && !largest_.compare_exchange_weak(largest, bytes)) {
  }
  std::uint64_t now = held_->load(std::memory_order_relaxed);
  do {
    if (now != 0 && now + bytes > limit_) return nullptr;
  } while (!held_->compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  struct Hold {
    Hold(std::shared_ptr<std::atomic<std::uint64_t>> h, std::uint64_t b)
        : held(std::move(h)), bytes(b) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { held->fetch_sub(bytes, std::memory_order_relaxed); }
    std::shared_ptr<std::atomic<std::uint64_t>> held;
    std::uint64_t bytes;
  };
  return std::make_shared<Hold>(held_, bytes);
}

}  // namespace tallvane::api
