// platform::keep_request_buffers_on_heap — the allocator's policy for the
// buffers a server holds requests in. Call once at start-up, before the
// threads that serve requests start.
#pragma once

#include <cstddef>

namespace tallvane::platform {

// Blocks up to this size come from the allocator's heap, not from a mapping
// of their own.
inline constexpr std::size_t kHeapBlockLimit = 4 * 1024 * 1024;

// Lets request bodies and the buffers made from them (uploads of a few
// hundred KiB to a few MiB) be reused from the heap. By default the C
// library maps each such block afresh and unmaps it on release, and gives
// the top of a thread's heap back to the system once more than a little is
// free: every upload then paid a page fault per 4 KiB of its body, and the
// page faults and the unmapping took more time than the copies of the body
// themselves. With the limits fixed, at most twice kHeapBlockLimit stays
// free at the top of each heap. Returns false when the C library refused.
bool keep_request_buffers_on_heap();

}  // namespace tallvane::platform
