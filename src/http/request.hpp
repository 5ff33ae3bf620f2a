// An HTTP request as handlers see it, whichever protocol carried it.
// Owned by one handler call at a time; not thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "http/body_file.hpp"
#include "http_client/headers.hpp"

namespace tallvane::http {

// Whether `method` is one of those that change state here: POST, PUT, DELETE.
inline bool is_change_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  std::string path;    // target up to '?', not percent-decoded
  std::string query;   // raw query after '?', empty when none
  int version = 11;    // 10, 11 or 20
  Headers headers;
  std::string body;
  // Set instead of `body` for routes whose bodies the server spools to a file
  // (ServerOptions::spool_body); BodyBytes reads either.
  std::shared_ptr<BodyFile> body_file;
  std::string peer_address;  // the socket peer's IP address (never from a header)
  std::uint16_t peer_port = 0;
  // Path parameters of the matched route (":id" -> value, percent-decoded).
  std::map<std::string, std::string, std::less<>> params;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> param(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return std::string_view(it->second);
  }

  // Typed values that layers attach for later layers and handlers
  // (for example the authenticated identity).
  template <class T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    if (it == extensions_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  template <class T>
  void remove_extension() {
    extensions_.erase(std::type_index(typeid(T)));
  }

 private:
  std::unordered_map<std::type_index, std::any> extensions_;
};

}  // namespace tallvane::http
