// platform::keep_request_buffers_on_heap — the allocator's policy for the
// buffers a server holds requests in, the number of heaps it keeps for the
// threads, and giving freed memory back after a large request. Call the
// first two once at start-up, before the threads that serve requests start;
// give_back_free_memory is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Heaps the C library keeps for all threads together.
inline constexpr int kAllocatorArenas = 4;

// By default the C library gives each of up to eight times as many threads
// as there are cores a heap of its own, and what a thread freed stays in its
// heap: large uploads handled on many handler threads in turn left the
// server at gigabytes it never gave back. Returns false when the C library
// refused (an allocator of its own, such as the sanitizers').
bool limit_allocator_arenas();

// Gives the free memory of every heap back to the system: called when a
// request that held much (a large upload, an export build) is done.
void give_back_free_memory();
// How many times give_back_free_memory ran in this process.
std::uint64_t free_memory_given_back();
// `held` (a place, a turn), which gives the free memory back once it is let
// go: the memory a request built on whichever handler thread ran it would
// otherwise stay in that thread's heap.
std::shared_ptr<void> giving_back_memory(std::shared_ptr<void> held);

}  // namespace tallvane::platform
