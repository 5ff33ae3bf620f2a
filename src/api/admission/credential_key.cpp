#include "api/admission/credential_key.hpp"

#include "api/identity.hpp"

namespace tallvane::api {

namespace {

// `Request` const or not: one that may keep the digest keeps it
// (credential_digest).
template <class Request>
std::optional<std::string> credential_key_of(Request& request) {
  // The same credential the authentication layer takes: a key first.
  if (auto key = bearer_key(request); key && !key->empty()) {
    return "key:" + credential_digest(request, *key);
  }
  if (auto session = usable_header(request, kSessionHeader); session && !session->empty()) {
    return "sess:" + credential_digest(request, *session);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> credential_key(const http::Request& request) {
  return credential_key_of(request);
}

std::optional<std::string> credential_key(http::Request& request) {
  return credential_key_of(request);
}

}  // namespace tallvane::api
