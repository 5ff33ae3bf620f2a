// http::Server — the listening socket and its connections: HTTP/1.1 (keep-alive,
// pipelining, chunked bodies, 100-continue) and HTTP/2, either with prior
// knowledge (chosen per connection by its first bytes) or by the h2c upgrade of
// an HTTP/1.1 request. I/O runs on a few Asio threads; every request runs on a
// handler thread pool. start/stop/wait may be called from any thread except a
// handler thread (stop waits for the handlers to finish).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace tallvane::http {

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IP address, IPv4 or IPv6, no brackets
  std::uint16_t port = 0;             // 0: the system picks a free port
  std::size_t io_threads = 2;
  std::size_t handler_threads = 16;
  // The pool grows to this many when every handler thread is busy, so slow
  // handlers do not hold up quick ones. A request that waits its turn waits
  // parked (see park), not on a thread, so the cap only has to cover the
  // requests actually running: a few per caller, and the few waits still
  // blocking (a session's first request, long requests, a read found heavy).
  std::size_t max_handler_threads = 256;
  std::size_t max_header_bytes = 16 * 1024;  // larger request heads get 431
  std::size_t default_body_limit = 2 * 1024 * 1024;
  // Per-route body limit; default_body_limit when empty. Larger bodies get
  // 413: `too_large` with the limit, else the plain-text answer.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  std::function<Response(std::size_t limit)> too_large;
  // Routes whose bodies go to a temporary file as they arrive (Request::body_file)
  // instead of into memory; none when empty. The body limit still applies.
  std::function<bool(std::string_view method, std::string_view path)> spool_body;
  // Where spooled bodies go; empty: the system's temporary folder.
  std::filesystem::path spool_folder;
  // Who may send a large body. For a request that has a body and whose route's
  // limit is above default_body_limit, this is called with the request's head
  // (method, target, headers, peer; no body) on a handler thread (it may do
  // database work), before any byte of the body is read or spooled and before
  // "100 Continue" is sent. nullopt lets the body come; an answer refuses the
  // request with it, and the body is never read (HTTP/1.1: the connection
  // closes; HTTP/2: the stream is reset, having held at most its flow-control
  // window). Empty: every body is let in unasked.
  // The hook may attach a BodyHold to `head`: what it holds is kept until
  // the admitted request is done (a place the hook took for the caller).
  std::function<std::optional<Response>(Request& head)> admit_body;
  // Admission before the handlers: called on the I/O thread for every
  // complete request just before it goes to the handler pool, whatever the
  // protocol. It must not block. It calls `go` exactly once, at once or
  // later from any thread (the one that gave back a turn, a timer), and may
  // attach extensions to `req` before that; `go` then hands the request to
  // the pool. So a request waiting for its turn costs its parked head, not a
  // thread. A `go` after stop drops the request (its connection is gone);
  // parked requests do not hold up stop beyond shutdown_grace. An exception
  // from the hook before it called `go` lets the request go. Empty: every
  // request goes straight to the pool.
  std::function<void(Request& req, std::function<void()> go)> park;
  // Requests the park hook let go as refused (Request::parked_refusal)
  // running at once on the handler pool; more wait for one of them in the
  // order they came, holding no thread.
  std::size_t max_parked_refusals = 4;
  // Memory for a request body the server reads into memory (every body but
  // a spooled one): called on the I/O thread, before the first byte of the
  // body is taken (after admit_body, when that is asked), with the head
  // (method, target, headers, peer), the bytes the body will hold (its
  // announced length, else its limit) and whether admit_body admitted it.
  // It must not block. It answers what counts those bytes, carried by the
  // request as a BodyMemory until its handler returned (also while it is
  // parked), or the answer refusing the body, which is then never read
  // (HTTP/1.1: the connection closes; HTTP/2: the stream is reset). Empty:
  // every body is read unasked.
  std::function<std::expected<std::shared_ptr<void>, Response>(const Request& head,
                                                               std::uint64_t bytes, bool admitted)>
      hold_body;
  // What an answer held in memory is counted against: called on the handler
  // thread with the request and its answer, once the handler returned, for
  // every answer whose body (held whole) is at least answer_hold_bytes and
  // which holds nothing already (Response::hold); over HTTP/2 also on the
  // I/O thread for a smaller one that cannot go out at once (its window or
  // the connection's is too small, or other answers wait), so it must not
  // block. What it returns becomes
  // the answer's hold, kept until its last byte has gone out or its
  // connection or stream ended. Empty: answers are not counted.
  std::function<std::shared_ptr<void>(const Request& req, const Response& answer)> hold_answer;
  std::size_t answer_hold_bytes = 8 * 1024;
  // Whether a body the route lets in unasked must pass admit_body first all
  // the same (for example a large one from a credential not yet seen): called
  // on the I/O thread with the head and the bytes the body will hold, before
  // hold_body; it must not block. Empty: none.
  std::function<bool(const Request& head, std::uint64_t bytes)> ask_admission;
  // admit_body calls running at once on the handler pool; more heads wait
  // for one of them in the order they came, holding no thread. Above the
  // waits an admission may block in (a few uploads waiting for a place), so
  // those never hold up the quick ones.
  std::size_t max_admitting_bodies = 16;
  // Bodies admitted by admit_body that are being received or handled at once;
  // one more is answered 503 "error.upload.busy" with retry-after.
  std::size_t max_admitted_bodies = 8;
  // Every request body that delivers fewer than upload_min_bytes in any
  // upload_window (or less than its rest, when that is smaller, so a small
  // body must be whole within one window) is ended with a coded 408: a
  // spooled one "error.upload.too_slow", one read into memory
  // "error.request.too_slow". A stalled body keeps no upload place and no
  // share of the memory budget.
  std::chrono::milliseconds upload_window{std::chrono::seconds(10)};
  std::size_t upload_min_bytes = 64 * 1024;
  // A spooled body still coming after this long is ended the same way, so
  // an upload that only just keeps its pace holds its place no longer either.
  std::chrono::milliseconds upload_max_duration{std::chrono::minutes(20)};
  // A body read into memory must be whole within this, or within what its
  // length (else its limit) takes at upload_min_bytes a window and one
  // window more when that is longer (at most upload_max_duration): a body
  // sent at the pace is never cut by it, and a trickle holds its share no
  // longer than its size warrants.
  std::chrono::milliseconds body_max_duration{std::chrono::seconds(60)};
  // A download of a finished file (Response::stream_reads_file) that takes
  // less than one piece of it (64 KiB, or its rest) in this long is cut off
  // (over HTTP/2: its stream reset):
  // such a download holds no build place, only its file, so a reader who
  // stops reading keeps it no longer than this.
  std::chrono::milliseconds download_stall{std::chrono::seconds(30)};
  // Over HTTP/2 the same holds for every answer with a body, and a
  // connection whose unsent answers hold this many bytes hands no further
  // request to the handlers until its client reads them (or they are reset
  // for a stall), and one whose every answer stalled is closed: a client
  // that asks much and reads nothing holds little memory, and not for long.
  std::size_t max_unsent_answer_bytes = 8 * 1024 * 1024;
  // RST_STREAM frames one HTTP/2 client may send: this many at once, and
  // this many a second after (a token bucket). Beyond that the connection
  // ends with GOAWAY ENHANCE_YOUR_CALM: a browser cancels a few streams as
  // a person moves on, a rapid-reset flood thousands a second. A stream
  // reset in the same read as its request never reaches the park hook.
  std::size_t max_stream_resets_burst = 200;
  std::size_t max_stream_resets_per_second = 100;
  // SETTINGS and PING frames one HTTP/2 client may send, bounded the same
  // way: a client sends a few, a flood makes the server acknowledge each.
  std::size_t max_control_frames_burst = 100;
  std::size_t max_control_frames_per_second = 20;
  // An HTTP/2 connection whose header block decodes far past
  // max_header_bytes is ended at once. Its address may be an office behind
  // one NAT, so nothing of the address is refused: for header_flood_backoff
  // after that, its new HTTP/2 connections wait header_flood_delay on
  // their I/O thread (no thread or handler of theirs taken, the accept loop
  // never waiting) before their session starts, the delay doubling with
  // each further offence within the back-off, at most
  // header_flood_max_delay. An h2c upgrade asked meanwhile is ignored (the
  // request answered over HTTP/1.1). Its HTTP/1.1 connections and those it
  // has open are served as before. 0: no back-off.
  std::chrono::milliseconds header_flood_backoff{std::chrono::seconds(10)};
  std::chrono::milliseconds header_flood_delay{100};
  std::chrono::milliseconds header_flood_max_delay{500};
  // An answer held whole in memory must go out at least this fast on
  // average once answer_rate_grace has passed since its first byte: one
  // whose reader is behind (it took less than answer_min_rate times the time
  // since the grace) is ended, its connection closed (over HTTP/2 its stream
  // reset, when the connection as a whole also took less than that rate),
  // and what it held goes. 0: no rate. A reader who stops altogether is cut
  // off within idle_timeout (HTTP/1.1) or download_stall (HTTP/2) as before.
  std::size_t answer_min_rate = 64 * 1024;  // bytes a second (512 kbit/s)
  std::chrono::milliseconds answer_rate_grace{std::chrono::seconds(30)};
  // An HTTP/1.1 answer given before its request's body was read (admit_body
  // or hold_body refused it, it is too large or came too slowly) closes the
  // connection, while its client may still be sending the body: closing with
  // its bytes unread would reset the connection, and the reset can destroy
  // the answer before the client reads it. So the server stops sending, then
  // reads and discards what still comes for at most linger_time and
  // linger_bytes (a small buffer, whatever the size), then closes; a client
  // still sending after that is reset. A stop ends lingering at once.
  std::chrono::milliseconds linger_time{std::chrono::seconds(2)};
  std::size_t linger_bytes = 32 * 1024 * 1024;  // the rest of the largest upload
  // Told of every answer given before its request's body was read (as
  // above; over HTTP/2 too), on the I/O or a handler thread; it must not
  // block. Empty: none.
  std::function<void(const Response& answer)> early_answer;
  // A connection with no request in progress for this long is closed.
  std::chrono::seconds idle_timeout{75};
  // Open connections at most (0: no cap). One more closes the connection
  // idle longest (no request in progress) to make room, and is itself
  // closed at once when every open connection is working, so idle sockets
  // never take the descriptors the database, files and running requests
  // need. See connection_cap_for.
  std::size_t max_connections = 0;
  // The pause after a failed accept (for example when file descriptors run out).
  std::chrono::milliseconds accept_backoff{1000};
  // How long stop() lets running requests finish before cutting connections.
  std::chrono::seconds shutdown_grace{10};
};

// The connection cap for a process that may hold `descriptors` open
// descriptors: a quarter of them, at least kDescriptorReserve, is kept for
// the database, spooled bodies, export files, children and outgoing calls,
// and the connections chosen to close for room that are still closing (at
// most kClosingForRoomAtMost: beyond, a new connection is closed at once);
// never more than kMaxConnections (each costs buffers), never fewer than 16.
inline constexpr std::size_t kDescriptorReserve = 256;
inline constexpr std::size_t kClosingForRoomAtMost = 64;
// How long accepting waits for one of those to go before it closes the new
// connection instead.
inline constexpr std::chrono::milliseconds kClosingForRoomWait{100};
inline constexpr std::size_t kMaxConnections = 8192;
std::size_t connection_cap_for(std::uint64_t descriptors);

// How far an admitted body has come, shared by the connection reading it and
// the admission that let it in, which may end it as too slow to give its
// place to another (end_as_too_slow). Thread-safe.
class BodyProgress {
 public:
  BodyProgress() : started_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point started() const;
  // Its pace is counted from now: the body was let in after a wait for its
  // place, and the wait is no part of its pace.
  void start_now();
  // Bytes of the body received so far (set by the connection).
  void received(std::uint64_t bytes);
  std::uint64_t received() const;
  // The connection's way to end the body as its pace check does; called at
  // once when the body was ended before it was given.
  void on_end(std::function<void()> end);
  // The whole body came, or its connection is gone: it is no longer ended.
  void finish();
  // Ends the body with the answer of a body too slow (the connection does
  // it on its own thread); false when it came whole or was ended already.
  bool end_as_too_slow();
  bool reading() const;

 private:
  enum class Phase { reading, finished, ended };
  std::chrono::steady_clock::time_point started_;  // under mu_
  mutable std::mutex mu_;
  std::uint64_t received_ = 0;
  Phase phase_ = Phase::reading;
  std::function<void()> end_;
};

// Attached by admit_body to an admitted request's head; see admit_body.
struct BodyHold {
  std::shared_ptr<void> hold;
  // The hook keeps the installation's count of bodies itself (with rules of
  // its own, such as a company's first upload always let in):
  // max_admitted_bodies does not refuse this body.
  bool counted_by_hook = false;
  // Set by the hook to follow (and perhaps end) the body as it comes.
  std::shared_ptr<BodyProgress> progress = nullptr;
};

// Carried by a request whose body is held in memory: what hold_body counted
// it against, let go with the body once the handler returned.
struct BodyMemory {
  std::shared_ptr<void> hold;
};

// Carried by a request whose body was admitted (so admit_body ran for it):
// its place among the admitted bodies, given back when the request is let go.
struct AdmittedBody {
  std::shared_ptr<void> slot;
};

// The answer to a spooled body that came too slowly (upload_window).
Response upload_too_slow(const ServerOptions& options);
// The answer to a body read into memory that came too slowly.
Response request_too_slow(const ServerOptions& options);
// The coded 503 (retry-after 1) of a request whose body was still coming
// when the server began to stop: nothing of it ran.
Response server_stopping();

class Server {
 public:
  Server(ServerOptions options, Handler app);
  ~Server();  // stops when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving. Returns the bound port (the chosen one
  // for port 0), or the reason it could not ("Address already in use", ...).
  std::expected<std::uint16_t, std::string> start();
  // "127.0.0.1:8080" or "[::1]:8080" once started; empty before.
  std::string local_address() const;
  // Stops accepting, lets running requests finish (up to shutdown_grace),
  // closes idle connections and joins every thread. Idempotent.
  void stop();
  // Blocks until stop() has finished (returns at once when never started).
  void wait();
  // Requests held by the park hook (ServerOptions::park) that it has not let
  // go yet, counted once its call returned; for tests.
  std::size_t parked_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallvane::http
