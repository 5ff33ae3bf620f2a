#include "core/argon2_memory.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace tallvane::core {
namespace {

int map_argon2_memory(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  // Advice only: where the system has no huge pages to give, 4 KiB pages serve.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_argon2_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace

void use_argon2_huge_page_memory(argon2_context& ctx) {
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = unmap_argon2_memory;
}

}  // namespace tallvane::core
