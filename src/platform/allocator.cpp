#include "platform/allocator.hpp"

#include <malloc.h>

#include <atomic>

namespace tallvane::platform {

bool keep_request_buffers_on_heap() {
  // Setting either limit also ends the C library's own moving of them, which
  // raises the mapping limit only after a mapped block was released and keeps
  // the trim limit at twice it: too little for several threads that each
  // release a large block in turn.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapBlockLimit)) == 1;
  return mapped && trimmed;
}

namespace {
std::atomic<std::uint64_t> given_back{0};
}  // namespace

bool limit_allocator_arenas() { return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1; }

void give_back_free_memory() {
  ::malloc_trim(0);
  given_back.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t free_memory_given_back() { return given_back.load(std::memory_order_relaxed); }

std::shared_ptr<void> giving_back_memory(std::shared_ptr<void> held) {
  void* at = held.get();
  return std::shared_ptr<void>(at, [held = std::move(held)](void*) mutable {
    held.reset();
    give_back_free_memory();
  });
}

}  // namespace tallvane::platform
