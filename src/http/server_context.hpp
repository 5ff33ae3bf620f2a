// What the acceptor and the HTTP/1.1 and HTTP/2 connections of one http::Server
// share: options, the application, the handler pool and the registry of open
// connections. Internal to the server's own .cpp files (it pulls in Asio);
// everything here is safe to use from I/O and handler threads alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/thread_pool.hpp"

namespace tallvane::http::detail {

using tcp = boost::asio::ip::tcp;

// One open connection, as the server sees it when it stops or when it must
// make room under its connection cap.
class Connection {
 public:
  virtual ~Connection() = default;
  // Let the request in progress finish, then close; an idle connection closes
  // now. Safe from any thread.
  virtual void begin_shutdown() = 0;
  // Close at once. Safe from any thread.
  virtual void force_close() = 0;
};

struct Peer {
  std::string address;
  std::uint16_t port = 0;
};

class ServerContext {
 public:
  ServerContext(ServerOptions options, Handler app);

  const ServerOptions& options() const { return options_; }
  ThreadPool& pool() { return pool_; }
  // Where body admissions run (max_admitting_bodies at once): a burst of
  // large-body heads waits there, holding no handler thread.
  PoolLane& admissions() { return admissions_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // The largest request body accepted for this method and path.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  // Whether this route's body goes to a BodyFile.
  bool spools_body(std::string_view method, std::string_view path) const {
    return options_.spool_body && options_.spool_body(method, path);
  }
  // A new file for a spooled body, in the configured folder.
  std::expected<std::shared_ptr<BodyFile>, std::string> new_body_file() const {
    return BodyFile::create(options_.spool_folder);
  }
  // Whether a body under this limit must be admitted before it is read.
  bool admits_body(std::size_t limit) const {
    return options_.admit_body && limit > options_.default_body_limit;
  }
  // Runs admit_body on the calling handler thread, then takes a place among
  // the admitted bodies: the answer that refuses the body (an exception in
  // the hook is logged and refuses with 500), or nullopt with `slot` set.
  std::optional<Response> admit(Request& head, std::shared_ptr<void>& slot) const;
  // Whether this body, which its route lets in unasked, is to pass admit
  // first (ask_admission).
  bool asks_admission(const Request& head, std::uint64_t bytes) const {
    return options_.admit_body && options_.ask_admission && options_.ask_admission(head, bytes);
  }
  // Counts a body of `bytes` that is to be read into memory (hold_body):
  // the hold, null when nothing counts bodies, or the refusal.
  std::expected<std::shared_ptr<void>, Response> hold_body(const Request& head, std::uint64_t bytes,
                                                           bool admitted) const;
  // The bytes an admitted body must deliver in each upload_window when
  // `rest` bytes of it are still to come (unknown: pass the maximum).
  std::size_t upload_window_minimum(std::uint64_t rest) const;
  // How long a body of `bytes` (its length, else its limit) may take in all:
  // a spooled one upload_max_duration; one read into memory
  // body_max_duration, or what its bytes take at the least pace and a window
  // more when that is longer, never past upload_max_duration.
  std::chrono::milliseconds body_max_duration(bool spooled, std::uint64_t bytes) const;
  // The answer to a body that came too slowly.
  Response body_too_slow(bool spooled) const {
    return spooled ? upload_too_slow(options_) : request_too_slow(options_);
  }
  // The answer to a body over `limit`.
  Response too_large(std::size_t limit) const;
  // Tells early_answer of an answer given before the body was read.
  void note_early_answer(const Response& answer) const;
  // Runs the application on the calling handler thread. An exception that
  // escapes it is logged and answered 500. The request's body and its
  // BodyMemory go when it returns: the answer may wait long for its reader.
  Response invoke(Request& req) const;
  // Hands a complete request to the handler pool, where `run` gets it, once
  // the park hook lets it go (at once without one). Called on the I/O
  // thread; `run` holds the connection and may run after it closed, or
  // never: a request let go after stop_parking is dropped, `run` with it.
  using HandlerRun = std::move_only_function<void(Request&)>;
  void park_then_post(Request req, HandlerRun run);
  // When stopping, once the grace has passed or before the pool shuts
  // down: requests still parked are dropped (what they hold of their
  // connections goes now, while the I/O still exists), and any let go later
  // are dropped on arrival. Idempotent.
  void stop_parking();
  // Requests the park hook holds now (after its call returned), for tests.
  std::size_t parked_requests() const;

  // An HTTP/2 connection of `address` was ended for its header block: one
  // more offence within its back-off (header_flood_backoff), which starts
  // again. True when the address was not in one (worth a line in the log).
  bool note_header_flood(const std::string& address);
  // How long a new HTTP/2 connection of `address` waits before its session
  // starts: 0 outside a back-off, else header_flood_delay doubled for each
  // further offence within it, at most header_flood_max_delay.
  std::chrono::milliseconds header_flood_delay(const std::string& address);

  // Registry of open connections. add() refuses (nullopt) once stopping. A
  // connection is added idle (nothing in progress) and tells the registry as
  // its work starts and ends, so the one idle longest is always at hand.
  // None of these runs anything of a connection under the registry's lock
  // (a connection's end comes back here through remove), and none costs
  // more than a constant amount of work.
  std::optional<std::uint64_t> add(std::weak_ptr<Connection> c);
  void mark_idle(std::uint64_t id);
  void mark_busy(std::uint64_t id);
  // Makes room under max_connections for a connection just accepted: closes
  // the one idle longest when the cap is reached. False when every open
  // connection is working, or kClosingForRoomAtMost are still closing (the
  // new one is then to be closed).
  bool make_room();
  void remove(std::uint64_t id);
  // Marks the server stopping and returns the connections open at that moment.
  std::vector<std::shared_ptr<Connection>> begin_stop();
  std::vector<std::shared_ptr<Connection>> open_connections();
  // Waits until no connection is registered or the deadline passes.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline);

 private:
  ServerOptions options_;
  Handler app_;
  ThreadPool pool_;
  PoolLane admissions_;
  // Where the requests the park hook refused run (max_parked_refusals).
  PoolLane refusals_;
  // The requests the park hook holds. Shared with their `go`, which may
  // outlive the context; posting to the pool happens under its lock, so
  // nothing is posted once stop_parking has begun.
  struct Parked;
  struct ParkedRequests;
  std::shared_ptr<ParkedRequests> parked_;
  std::atomic<bool> stopping_parked_{false};
  // Admitted bodies in flight; shared with the places handed out, which may
  // outlive the context.
  std::shared_ptr<std::atomic<std::size_t>> admitted_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> stopping_{false};
  mutable std::atomic<std::uint64_t> refused_uploads_{0};
  std::mutex mutex_;
  std::condition_variable empty_;
  // Every registered connection's id is in exactly one of the two lists:
  // idle_ in the order its connection went idle (the one idle longest
  // first), or not_idle_ (working, or already chosen to close for room).
  // Moving between them is a splice: no allocation, no scan.
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::list<std::uint64_t>::iterator place;
    bool idle = true;
    bool shed = false;  // chosen to close for room; no longer counted open
  };
  std::unordered_map<std::uint64_t, Entry> connections_;
  std::list<std::uint64_t> idle_;
  std::list<std::uint64_t> not_idle_;
  std::size_t shed_ = 0;
  // A connection chosen to close for room has gone (make_room waits for it).
  std::condition_variable shed_gone_;
  std::uint64_t next_id_ = 1;
  std::uint64_t refused_connections_ = 0;
  // The addresses in their header-flood back-off: until when, and the
  // offences within it; at most kFloodingAddresses (when full, those whose
  // back-off has ended go, and if none has, all).
  static constexpr std::size_t kFloodingAddresses = 4096;
  struct Flooding {
    std::chrono::steady_clock::time_point until;
    unsigned offences = 0;
  };
  std::mutex flood_mutex_;
  std::unordered_map<std::string, Flooding> flooding_;
};

// Keeps a connection in the registry for the lifetime of the owner (or
// until leave()). Used by the connection's own I/O thread only.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { leave(); }
  // False when the server is already stopping.
  bool enroll(std::shared_ptr<ServerContext> ctx, std::weak_ptr<Connection> c) {
    ctx_ = std::move(ctx);
    id_ = ctx_->add(std::move(c));
    idle_ = true;
    return id_.has_value();
  }
  // Nothing in progress from now: the connection becomes the one idle
  // shortest (after every answer, not only on a change).
  void idle() {
    if (!id_) return;
    ctx_->mark_idle(*id_);
    idle_ = true;
  }
  // A request in progress from now.
  void busy() {
    if (!id_ || !idle_) return;
    ctx_->mark_busy(*id_);
    idle_ = false;
  }
  // Out of the registry now: the socket went to another connection.
  void leave() {
    if (ctx_ && id_) ctx_->remove(*id_);
    id_.reset();
  }

 private:
  std::shared_ptr<ServerContext> ctx_;
  std::optional<std::uint64_t> id_;
  bool idle_ = true;
};

// Pulls a streamed body, on a handler thread, holding it to the announced
// length: a longer body is cut, and a shorter one (or a producer that throws)
// marks the source failed so the connection can signal an incomplete answer.
class BodySource {
 public:
  BodySource(BodyProducer producer, std::optional<std::uint64_t> length, bool reads_file = false)
      : producer_(std::move(producer)), remaining_(length), reads_file_(reads_file) {}
  // The next non-empty chunk, or nullopt at the end (or on failure).
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  // Pulled on the I/O thread: the producer reads a finished file.
  bool reads_file() const { return reads_file_; }

 private:
  BodyProducer producer_;
  std::optional<std::uint64_t> remaining_;
  bool done_ = false;
  bool failed_ = false;
  bool reads_file_ = false;
};

// Fills `path` and `query` from `target` (origin form, absolute form or "*").
void split_target(Request& req);
// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date();
// Whether a header may be written as given (no CR, LF or NUL; a token name).
bool header_is_writable(std::string_view name, std::string_view value);
// Whether a response with this status may carry a body.
inline bool status_allows_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}
// The plain-text answer to a body over its limit.
Response payload_too_large();
Peer peer_of(const tcp::socket& socket);
// The client's address as Peer::address gives it.
std::string address_of(const tcp::endpoint& ep);
std::string_view preface();

// Take over a connection whose first bytes (`initial`) have been read.
void start_http1(std::shared_ptr<ServerContext> ctx, tcp::socket socket, std::string initial,
                 Peer peer);
void start_http2(std::shared_ptr<ServerContext> ctx, tcp::socket socket, std::string initial,
                 Peer peer);
// Take over a connection that switched from HTTP/1.1 by the h2c upgrade, after
// the 101 answer went out: `request` (the upgrade request, read whole) becomes
// stream 1 and is answered over HTTP/2. `settings` is the decoded
// HTTP2-Settings payload; `initial` holds bytes already read after the request.
void start_http2_upgraded(std::shared_ptr<ServerContext> ctx, tcp::socket socket,
                          std::string initial, Peer peer, std::string settings, Request request);

}  // namespace tallvane::http::detail
