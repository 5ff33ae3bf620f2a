#include "api/download_bytes.hpp"

namespace tallvane::api {

std::shared_ptr<void> DownloadBytes::enter(std::uint64_t bytes) {
  std::uint64_t now = held_->load(std::memory_order_relaxed);
  do {
    if (now != 0 && now + bytes > limit_) return nullptr;
  } while (!held_->compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  struct Hold {
    std::shared_ptr<std::atomic<std::uint64_t>> held;
    std::uint64_t bytes;
    ~Hold() { held->fetch_sub(bytes, std::memory_order_relaxed); }
  };
  return std::make_shared<Hold>(Hold{held_, bytes});
}

}  // namespace tallvane::api
