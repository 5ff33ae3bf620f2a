// An HTTP request as handlers see it, whichever protocol carried it.
// Owned by one handler call at a time; not thread-safe.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/body_file.hpp"
#include "http_client/headers.hpp"

namespace tallvane::http {

// Whether `method` is one of those that change state here: POST, PUT, DELETE.
inline bool is_change_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

// Set once a request's client is gone (its HTTP/2 stream reset, its
// connection closed) while it waits or runs: no one will read its answer.
// Whoever holds a place for it may ask to hear of it (on_cancel) and give
// the place back at once. Thread-safe; callbacks run outside the lock, on
// the thread that cancels (a connection's I/O thread), and must not block.
class Cancellation {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Calls `fn` once when cancelled: at once when it already is.
  void on_cancel(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled()) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // Marks it cancelled and calls what asked to hear of it. Idempotent.
  void cancel() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      if (cancelled()) return;
      cancelled_.store(true, std::memory_order_release);
      due.swap(callbacks_);
    }
    for (auto& fn : due) fn();
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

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
  // Set by the connection when the client is gone (see Cancellation).
  std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
  // Set by the park hook before it lets go a request it refused while it
  // waited (its line was full, its wait's bound came): its answer is quick,
  // and a burst of them (a line whose waits end at once) runs a few at a
  // time (ServerOptions::max_parked_refusals), not a handler thread each.
  bool parked_refusal = false;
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
    for (Extension& e : extensions_) {
      if (e.type == type_key<T>()) {
        e.value = std::move(value);
        return;
      }
    }
    extensions_.push_back(Extension{type_key<T>(), std::any(std::move(value))});
  }
  template <class T>
  const T* extension() const {
    for (const Extension& e : extensions_) {
      if (e.type == type_key<T>()) return std::any_cast<T>(&e.value);
    }
    return nullptr;
  }
  template <class T>
  void remove_extension() {
    for (auto it = extensions_.begin(); it != extensions_.end(); ++it) {
      if (it->type == type_key<T>()) {
        extensions_.erase(it);
        return;
      }
    }
  }

 private:
  // A request carries a handful, looked up many times by every layer: a
  // short list searched by one address per type costs less than hashing
  // the type's name each time.
  template <class T>
  static const void* type_key() {
    static constexpr char key = 0;
    return &key;
  }
  struct Extension {
    const void* type;
    std::any value;
  };
  std::vector<Extension> extensions_;
};

}  // namespace tallvane::http
