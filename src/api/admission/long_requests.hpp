// The long requests: those that run for seconds to minutes on a caller's
// behalf while his screen goes on. They run in their caller's own lane of
// his share (CallerShares::Lane::Long), so they do not take the turns his
// screen needs, and the heavy places leave them to it.
#pragma once

#include <string_view>

namespace tallvane::api {

// A scenario's copy, the exports and downloads of whole administrations,
// imports, backups and restores, and the spooled uploads.
bool is_long_request(std::string_view method, std::string_view path);

}  // namespace tallvane::api
