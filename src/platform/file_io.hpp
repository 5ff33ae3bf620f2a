// platform file_io — writing a whole buffer to a file descriptor, which a
// single write() does not promise (short writes, EINTR).
// Thread-safety: as the descriptor.
#pragma once

#include <string_view>

namespace tallvane::platform {

// Writes all of `bytes`, retrying short and interrupted writes. False on the
// first failing write, with errno telling why.
bool write_all(int fd, std::string_view bytes);

}  // namespace tallvane::platform
