// The credential a request presents, read as the authentication layer will
// read it, before it is looked up: what the share counts a request under
// until it knows whose the credential is (CallerShares::caller_of).
#pragma once

#include <optional>
#include <string>

#include "http/request.hpp"

namespace tallvane::api {

// "key:" or "sess:" and its digest; none without one. A request that may be
// changed keeps the digest for the session road (credential_digest).
std::optional<std::string> credential_key(const http::Request& request);
std::optional<std::string> credential_key(http::Request& request);

}  // namespace tallvane::api
