// core argon2_memory — where libargon2 puts a hash's working memory.
//
// An Argon2 hash fills tens of MiB (19 MiB for a password, more for a backup
// key), touched once and given back. From the heap that is a fresh mapping of
// 4 KiB pages each time, and faulting them in was most of a hash's time on a
// virtual machine. Mapped on its own and advised onto transparent huge pages
// it is a few faults. libargon2 wipes the memory before it hands it back.
// Thread-safety: none needed; each hash maps its own memory.
#pragma once

#include <argon2.h>

namespace tallvane::core {

// Sets the context's allocate and free callbacks to the huge-page mapping.
void use_argon2_huge_page_memory(argon2_context& ctx);

}  // namespace tallvane::core
