#include "platform/allocator.hpp"

#include <malloc.h>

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

}  // namespace tallvane::platform
