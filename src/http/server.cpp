#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <iterator>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.hpp"
#include "http/file_service.hpp"
#include "http/server_context.hpp"

namespace tallvane::http {

namespace asio = boost::asio;
using detail::tcp;

namespace detail {

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every 429 and 503 tells the client when to try again, on HTTP/1.1 and
// HTTP/2 alike: one built without it gets a default (a caller's limit frees
// within a minute as a rule, a busy server within seconds).
Response with_retry_after(Response r) {
  if ((r.status == 429 || r.status == 503) && !r.headers.get("retry-after")) {
    r.headers.set("retry-after", r.status == 429 ? "60" : "5");
  }
  return r;
}
}  // namespace

std::string_view preface() { return kPreface; }

struct ServerContext::Parked {
  Request req;
  HandlerRun run;
};

namespace {

// A parked request handed on: a refusal through its lane, anything else
// straight to the pool.
void post_parked(ThreadPool& pool, PoolLane& refusals, Request req, ServerContext::HandlerRun run) {
  const bool refusal = req.parked_refusal;
  auto job = [run = std::move(run), req = std::move(req)]() mutable { run(req); };
  if (refusal) {
    refusals.post(std::move(job));
  } else {
    pool.post(std::move(job));
  }
}

}  // namespace

struct ServerContext::ParkedRequests {
  std::mutex mu;
  ThreadPool* pool = nullptr;  // null once stopped
  PoolLane* refusals = nullptr;
  std::unordered_set<std::shared_ptr<Parked>> held;

  // Posts the parked request, or drops it after stop. Once only.
  void let_go(const std::shared_ptr<Parked>& parked) {
    HandlerRun dropped;  // the connection it holds goes outside the lock
    std::lock_guard lock(mu);
    if (held.erase(parked) == 0) return;  // already let go, or dropped by stop
    // Its client left while it waited: no one reads its answer.
    if (pool == nullptr || (parked->req.cancellation && parked->req.cancellation->cancelled())) {
      dropped = std::move(parked->run);
      return;
    }
    post_parked(*pool, *refusals, std::move(parked->req), std::move(parked->run));
  }
};

ServerContext::ServerContext(ServerOptions options, Handler app)
    : options_(std::move(options)),
      app_(std::move(app)),
      pool_(options_.handler_threads, options_.max_handler_threads),
      admissions_(pool_, options_.max_admitting_bodies),
      refusals_(pool_, options_.max_parked_refusals),
      parked_(std::make_shared<ParkedRequests>()) {
  parked_->pool = &pool_;
  parked_->refusals = &refusals_;
}

void ServerContext::park_then_post(Request req, HandlerRun run) {
  if (!options_.park) {
    pool_.post([run = std::move(run), req = std::move(req)]() mutable { run(req); });
    return;
  }
  if (stopping_parked_.load(std::memory_order_acquire)) return;  // stopped: dropped
  auto parked = std::make_shared<Parked>(Parked{std::move(req), std::move(run)});
  // Where the request stands: a `go` within the hook (the caller had room,
  // the usual case) only marks it, and it is posted here, no lock taken; one
  // after the hook returned finds it held among the parked.
  enum : int { kInHook, kWentInHook, kHeld, kGone };
  auto stage = std::make_shared<std::atomic<int>>(kInHook);
  std::function<void()> go = [requests = parked_, parked, stage] {
    int now = kInHook;
    if (stage->compare_exchange_strong(now, kWentInHook)) return;
    if (now == kHeld && stage->compare_exchange_strong(now, kGone)) requests->let_go(parked);
  };
  // The request is not read here after the hook: `go` may have handed it
  // on from another thread already.
  try {
    options_.park(parked->req, go);
  } catch (const std::exception& e) {
    TV_ERROR("tallvane::http", "the park hook failed: {}", e.what());
    go();
  } catch (...) {
    TV_ERROR("tallvane::http", "the park hook failed with an unknown exception");
    go();
  }
  if (stage->load(std::memory_order_acquire) == kWentInHook) {
    if (stopping_parked_.load(std::memory_order_acquire)) return;  // stopped: dropped
    post_parked(pool_, refusals_, std::move(parked->req), std::move(parked->run));
    return;
  }
  // Parked: held where stop can drop it, then open to a later `go`.
  HandlerRun dropped;  // the connection it holds goes outside the lock
  {
    std::lock_guard lock(parked_->mu);
    if (parked_->pool == nullptr) {
      dropped = std::move(parked->run);  // stopped: dropped
      return;
    }
    parked_->held.insert(parked);
  }
  int now = kInHook;
  if (!stage->compare_exchange_strong(now, kHeld)) {
    // Went between the hook's return and here.
    stage->store(kGone);
    parked_->let_go(parked);
  }
}

std::size_t ServerContext::parked_requests() const {
  std::lock_guard lock(parked_->mu);
  return parked_->held.size();
}

void ServerContext::stop_parking() {
  stopping_parked_.store(true, std::memory_order_release);
  std::unordered_set<std::shared_ptr<Parked>> dropped;
  {
    std::lock_guard lock(parked_->mu);
    parked_->pool = nullptr;
    dropped.swap(parked_->held);
  }
  // Their requests stay with their `go` (the hook may still be attaching to
  // them); only what holds the connections goes.
  for (const auto& parked : dropped) parked->run = nullptr;
}

std::size_t ServerContext::body_limit(std::string_view method, std::string_view path) const {
  return options_.body_limit ? options_.body_limit(method, path) : options_.default_body_limit;
}

std::optional<Response> ServerContext::admit(Request& head, std::shared_ptr<void>& slot) const {
  try {
    if (auto refusal = options_.admit_body(head)) return with_retry_after(std::move(*refusal));
  } catch (const std::exception& e) {
    TV_ERROR("tallvane::http", "admission of {} {} failed: {}", head.method, head.path, e.what());
    return Response::empty(500);
  } catch (...) {
    TV_ERROR("tallvane::http", "admission of {} {} failed with an unknown exception", head.method,
             head.path);
    return Response::empty(500);
  }
  // Taken only after the caller was admitted: refused requests hold no place.
  const BodyHold* held = head.extension<BodyHold>();
  const bool counted_by_hook = held != nullptr && held->counted_by_hook;
  std::size_t in_flight = admitted_->load(std::memory_order_relaxed);
  do {
    if (!counted_by_hook && in_flight >= options_.max_admitted_bodies) {
      // Logged now and then, with the count: a flood would fill the log.
      if (const std::uint64_t refused = ++refused_uploads_; refused % 1000 == 1) {
        TV_WARN("tallvane::http", "refused {} {}: {} admitted bodies in flight ({} refused so far)",
                head.method, head.path, in_flight, refused);
      }
      Response busy = Response::json_text(
          503,
          R"({"error":"Too many uploads at once; try again shortly","error_key":"error.upload.busy","error_params":{"limit":")" +
              std::to_string(options_.max_admitted_bodies) + R"("}})");
      busy.headers.set("retry-after", "5");
      return busy;
    }
  } while (!admitted_->compare_exchange_weak(in_flight, in_flight + 1, std::memory_order_acq_rel));
  std::shared_ptr<void> hold;
  if (held != nullptr) hold = held->hold;
  slot = std::shared_ptr<void>(static_cast<void*>(admitted_.get()),
                               [counter = admitted_, hold = std::move(hold)](void*) mutable {
                                 counter->fetch_sub(1);
                                 hold.reset();
                               });
  return std::nullopt;
}

std::expected<std::shared_ptr<void>, Response> ServerContext::hold_body(const Request& head,
                                                                        std::uint64_t bytes,
                                                                        bool admitted) const {
  if (!options_.hold_body) return std::shared_ptr<void>();
  try {
    auto held = options_.hold_body(head, bytes, admitted);
    if (!held) return std::unexpected(with_retry_after(std::move(held.error())));
    return held;
  } catch (const std::exception& e) {
    TV_ERROR("tallvane::http", "counting the body of {} {} failed: {}", head.method, head.path,
             e.what());
  } catch (...) {
    TV_ERROR("tallvane::http", "counting the body of {} {} failed with an unknown exception",
             head.method, head.path);
  }
  return std::unexpected(Response::empty(500));
}

std::size_t ServerContext::upload_window_minimum(std::uint64_t rest) const {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(options_.upload_min_bytes, std::max<std::uint64_t>(rest, 1)));
}

std::chrono::milliseconds ServerContext::body_max_duration(bool spooled,
                                                           std::uint64_t bytes) const {
  if (spooled) return options_.upload_max_duration;
  // A body sent at the least pace arrives whole in its bytes' windows; the
  // window more leaves room for a line that stalls a moment.
  const auto window = static_cast<std::uint64_t>(
      std::max<std::int64_t>(options_.upload_window.count(), 1));
  const std::uint64_t per_window = std::max<std::uint64_t>(options_.upload_min_bytes, 1);
  const std::uint64_t cap = static_cast<std::uint64_t>(
      std::max<std::int64_t>(options_.upload_max_duration.count(), 0));
  const std::uint64_t windows = bytes / per_window + (bytes % per_window != 0 ? 1 : 0) + 1;
  const std::uint64_t at_pace = windows > cap / window ? cap : windows * window;
  return std::max(options_.body_max_duration,
                  std::chrono::milliseconds(static_cast<std::int64_t>(std::min(at_pace, cap))));
}

Response ServerContext::too_large(std::size_t limit) const {
  return options_.too_large ? options_.too_large(limit) : payload_too_large();
}

void ServerContext::note_early_answer(const Response& answer) const {
  if (!options_.early_answer) return;
  try {
    options_.early_answer(answer);
  } catch (const std::exception& e) {
    TV_ERROR("tallvane::http", "the early-answer hook failed: {}", e.what());
  } catch (...) {
    TV_ERROR("tallvane::http", "the early-answer hook failed with an unknown exception");
  }
}

Response ServerContext::invoke(Request& req) const {
  // Whatever way the handler leaves, its body's memory goes back now.
  struct BodyGoes {
    Request& req;
    ~BodyGoes() {
      req.body = std::string();
      req.remove_extension<BodyMemory>();
    }
  } body_goes{req};
  try {
    Response answer = with_retry_after(app_(req));
    if (options_.hold_answer && !answer.hold && !answer.stream &&
        answer.body.size() >= options_.answer_hold_bytes) {
      answer.hold = options_.hold_answer(req, answer);
    }
    return answer;
  } catch (const std::exception& e) {
    TV_ERROR("tallvane::http", "handler of {} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    TV_ERROR("tallvane::http", "handler of {} {} failed with an unknown exception", req.method,
             req.path);
  }
  // The same coded answer the API gives for its internal errors.
  return Response::json_text(
      500,
      R"({"error":"Internal error — see server logs","error_key":"error.internal","error_params":{}})");
}

std::optional<std::uint64_t> ServerContext::add(std::weak_ptr<Connection> c) {
  std::lock_guard lock(mutex_);
  if (stopping_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t id = next_id_++;
  idle_.push_back(id);
  connections_.emplace(id, Entry{std::move(c), std::prev(idle_.end())});
  return id;
}

void ServerContext::mark_idle(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.shed) return;
  Entry& e = it->second;
  idle_.splice(idle_.end(), e.idle ? idle_ : not_idle_, e.place);
  e.idle = true;
}

void ServerContext::mark_busy(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.shed || !it->second.idle) return;
  Entry& e = it->second;
  not_idle_.splice(not_idle_.end(), idle_, e.place);
  e.idle = false;
}

bool ServerContext::make_room() {
  const std::size_t cap = options_.max_connections;
  if (cap == 0) return true;
  // Only a weak pointer is taken under the lock: the connection may end on
  // its I/O thread meanwhile, and its end takes the lock (remove).
  std::weak_ptr<Connection> oldest;
  std::size_t open = 0;
  std::uint64_t refused = 0;
  {
    std::unique_lock lock(mutex_);
    // The connection just accepted is not registered yet.
    open = connections_.size() - shed_;
    if (open < cap) return true;
    // Those chosen to close still hold their descriptors until their I/O
    // thread closes them: while many are on the way, the accepting waits a
    // moment for them to go (so a person's connection among a crowd's still
    // finds its room), and past that the new one is closed at once instead,
    // so a reconnecting crowd never takes the descriptors beyond the cap's
    // reserve.
    if (!idle_.empty() && shed_ >= kClosingForRoomAtMost) {
      shed_gone_.wait_for(lock, kClosingForRoomWait, [&] {
        return shed_ < kClosingForRoomAtMost || stopping_.load(std::memory_order_relaxed);
      });
      open = connections_.size() - shed_;
      if (open < cap) return true;
    }
    if (idle_.empty() || shed_ >= kClosingForRoomAtMost) {
      refused = ++refused_connections_;
    } else {
      Entry& e = connections_.at(idle_.front());
      not_idle_.splice(not_idle_.end(), idle_, e.place);
      e.idle = false;
      e.shed = true;
      ++shed_;
      oldest = e.connection;
    }
  }
  if (refused != 0) {
    // Logged now and then: a flood would otherwise fill the log.
    if (refused % 1000 == 1) {
      TV_WARN("tallvane::http",
              "refused a connection: {} open, all working or closing (cap {}; {} refused so far)",
              open, cap, refused);
    }
    return false;
  }
  // Gone already (ended on its I/O thread): its place is free all the same.
  if (auto c = oldest.lock()) c->force_close();
  return true;
}

bool ServerContext::note_header_flood(const std::string& address) {
  if (options_.header_flood_backoff.count() <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(flood_mutex_);
  if (flooding_.size() >= kFloodingAddresses && !flooding_.contains(address)) {
    std::erase_if(flooding_, [now](const auto& entry) { return entry.second.until <= now; });
    if (flooding_.size() >= kFloodingAddresses) flooding_.clear();
  }
  Flooding& entry = flooding_[address];
  const bool was_in = entry.until > now;
  entry.offences = was_in ? entry.offences + 1 : 1;
  entry.until = now + options_.header_flood_backoff;
  return !was_in;
}

std::chrono::milliseconds ServerContext::header_flood_delay(const std::string& address) {
  using std::chrono::milliseconds;
  if (options_.header_flood_backoff.count() <= 0 || options_.header_flood_delay.count() <= 0) {
    return milliseconds(0);
  }
  unsigned offences = 0;
  {
    std::lock_guard lock(flood_mutex_);
    auto it = flooding_.find(address);
    if (it == flooding_.end() || it->second.until <= std::chrono::steady_clock::now()) {
      return milliseconds(0);
    }
    offences = it->second.offences;
  }
  const milliseconds most = std::max(options_.header_flood_max_delay, options_.header_flood_delay);
  milliseconds delay = options_.header_flood_delay;
  for (unsigned i = 1; i < offences && delay < most; ++i) delay *= 2;
  return std::min(delay, most);
}

void ServerContext::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  (it->second.idle ? idle_ : not_idle_).erase(it->second.place);
  if (it->second.shed) {
    --shed_;
    shed_gone_.notify_all();
  }
  connections_.erase(it);
  if (connections_.empty()) empty_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServerContext::begin_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  return open_connections();
}

std::vector<std::shared_ptr<Connection>> ServerContext::open_connections() {
  // Locked outside the registry's lock, like make_room's.
  std::vector<std::weak_ptr<Connection>> weak;
  {
    std::lock_guard lock(mutex_);
    weak.reserve(connections_.size());
    for (auto& [id, e] : connections_) weak.push_back(e.connection);
  }
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(weak.size());
  for (auto& w : weak) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

bool ServerContext::wait_until_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return empty_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

std::optional<std::string> BodySource::next() {
  while (!done_) {
    if (remaining_ && *remaining_ == 0) {
      done_ = true;
      break;
    }
    std::optional<std::string> chunk;
    try {
      chunk = producer_();
    } catch (const std::exception& e) {
      TV_ERROR("tallvane::http", "streamed body failed: {}", e.what());
      failed_ = true;
    } catch (...) {
      TV_ERROR("tallvane::http", "streamed body failed with an unknown exception");
      failed_ = true;
    }
    if (!chunk) {
      done_ = true;
      if (remaining_ && *remaining_ > 0) failed_ = true;
      break;
    }
    if (chunk->empty()) continue;
    if (remaining_) {
      if (chunk->size() > *remaining_) chunk->resize(static_cast<std::size_t>(*remaining_));
      *remaining_ -= chunk->size();
    }
    return chunk;
  }
  producer_ = nullptr;  // let the producer's file or cursor go as soon as it is done
  return std::nullopt;
}

void split_target(Request& req) {
  std::string_view t = req.target;
  if (!t.empty() && t.front() != '/' && t != "*") {
    // Absolute form: drop "scheme://authority".
    if (auto scheme_end = t.find("://"); scheme_end != std::string_view::npos) {
      t.remove_prefix(scheme_end + 3);
      const std::size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  const std::size_t q = t.find('?');
  if (q == std::string_view::npos) {
    req.path = std::string(t);
    req.query.clear();
  } else {
    req.path = std::string(t.substr(0, q));
    req.query = std::string(t.substr(q + 1));
  }
  if (req.path.empty()) req.path = "/";
}

std::string http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

bool header_is_writable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Response payload_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::string address_of(const tcp::endpoint& ep) {
  boost::asio::ip::address addr = ep.address();
  // A v4 client on a dual-stack socket is still a v4 client.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

Peer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return Peer{address_of(ep), ep.port()};
}

namespace {

// Reads the first bytes of a new connection and hands it to HTTP/2 when they
// are the HTTP/2 client preface, else to HTTP/1.1.
class ProtocolDetector : public Connection, public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(std::shared_ptr<ServerContext> ctx, tcp::socket socket)
      : ctx_(std::move(ctx)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void run() {
    if (enroll()) start();
  }

  // Registered where it is accepted, so that the cap counts it at once,
  // however long its I/O thread takes to start it; false once stopping.
  bool enroll() { return registration_.enroll(ctx_, weak_from_this()); }

  // Begins reading, on the connection's own thread (nothing when it was
  // closed meanwhile: the cap or a stop let it go before it began).
  void start() {
    if (closed_) return;
    timer_.expires_after(ctx_->options().idle_timeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();
    });
    read();
  }

  void begin_shutdown() override { force_close(); }
  void force_close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (ec || closed_) {
      close();
      return;
    }
    bytes_.append(buf_.data(), n);
    const std::size_t common = std::min(bytes_.size(), kPreface.size());
    if (std::string_view(bytes_).substr(0, common) != kPreface.substr(0, common)) {
      hand_over(false);
    } else if (bytes_.size() >= kPreface.size()) {
      hand_over(true);
    } else {
      read();
    }
  }

  void hand_over(bool http2) {
    timer_.cancel();
    const Peer peer = peer_of(socket_);
    if (http2) {
      // An address whose connection just sent a header block far past the
      // limit: its new sessions start a little later, none refused.
      if (const auto delay = ctx_->header_flood_delay(peer.address); delay.count() > 0) {
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this(), peer](boost::system::error_code ec) {
          if (ec || self->closed_) return;
          self->begin_session(true, peer);
        });
        return;
      }
    }
    begin_session(http2, peer);
  }

  void begin_session(bool http2, const Peer& peer) {
    // The session taking the socket registers it; this object only waits to go.
    registration_.leave();
    if (http2) {
      start_http2(ctx_, std::move(socket_), std::move(bytes_), peer);
    } else {
      start_http1(ctx_, std::move(socket_), std::move(bytes_), peer);
    }
  }

  void close() {
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<ServerContext> ctx_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Registration registration_;
  std::array<char, 4096> buf_{};
  std::string bytes_;
  bool closed_ = false;
};

}  // namespace
}  // namespace detail

std::size_t connection_cap_for(std::uint64_t descriptors) {
  const std::uint64_t reserve = std::max<std::uint64_t>(kDescriptorReserve, descriptors / 4);
  if (descriptors <= reserve + 16) return 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptors - reserve, kMaxConnections));
}

std::chrono::steady_clock::time_point BodyProgress::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void BodyProgress::start_now() {
  std::lock_guard lock(mu_);
  started_ = std::chrono::steady_clock::now();
}

void BodyProgress::received(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  received_ = bytes;
}

std::uint64_t BodyProgress::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool BodyProgress::reading() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::reading;
}

void BodyProgress::on_end(std::function<void()> end) {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::ended) {
    lock.unlock();
    if (end) end();
    return;
  }
  end_ = std::move(end);
}

void BodyProgress::finish() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::reading) phase_ = Phase::finished;
  end_ = nullptr;
}

bool BodyProgress::end_as_too_slow() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::reading) return false;
    phase_ = Phase::ended;
    end = std::move(end_);
    end_ = nullptr;
  }
  if (end) end();
  return true;
}

namespace {
Response too_slow_answer(const ServerOptions& options, std::string_view what,
                         std::string_view key) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.upload_window).count();
  return Response::json_text(408, R"({"error":")" + std::string(what) +
                                      R"( came too slowly and was ended","error_key":")" +
                                      std::string(key) + R"(","error_params":{"min_bytes":")" +
                                      std::to_string(options.upload_min_bytes) +
                                      R"(","seconds":")" + std::to_string(seconds) + R"("}})");
}
}  // namespace

Response upload_too_slow(const ServerOptions& options) {
  return too_slow_answer(options, "The upload", "error.upload.too_slow");
}

Response request_too_slow(const ServerOptions& options) {
  return too_slow_answer(options, "The request body", "error.request.too_slow");
}

Response server_stopping() {
  Response r = Response::json_text(
      503, R"({"error":"The server is stopping; send the request again shortly","error_key":"error.server.stopping","error_params":{}})");
  r.headers.set("retry-after", "1");
  return r;
}

struct Server::Impl {
  Impl(ServerOptions options, Handler app)
      : ctx(std::make_shared<detail::ServerContext>(std::move(options), std::move(app))),
        iocs(make_contexts(ctx->options().io_threads)),
        acceptor(accepting),
        backoff(accepting) {}

  // One single-threaded context per I/O thread: a connection stays on its
  // thread, so its handlers never run concurrently and need no strand, and the
  // threads do not contend on one scheduler.
  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(std::size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  void accept() {
    asio::io_context& target = *iocs[next_context++ % iocs.size()];
    acceptor.async_accept(target, [this](boost::system::error_code ec, tcp::socket socket) {
      on_accept(ec, std::move(socket));
    });
  }

  void on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (ctx->stopping() || !acceptor.is_open()) return;
    if (ec) {
      // Running out of descriptors or memory is passing; keep serving.
      TV_ERROR("tallvane::http", "accept failed: {}", ec.message());
      backoff.expires_after(ctx->options().accept_backoff);
      backoff.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !ctx->stopping()) accept();
      });
      return;
    }
    boost::system::error_code ignored;
    if (!ctx->make_room()) {
      socket.close(ignored);
      accept();
      return;
    }
    // Answers are written whole; waiting to coalesce them only adds latency.
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted here, started on the connection's own I/O thread.
    const auto io = socket.get_executor();
    auto detector = std::make_shared<detail::ProtocolDetector>(ctx, std::move(socket));
    if (detector->enroll()) {
      asio::post(io, [detector = std::move(detector)] { detector->start(); });
    }
    accept();
  }

  // Declared first so it is destroyed last: connections hold it.
  std::shared_ptr<detail::ServerContext> ctx;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::size_t next_context = 0;
  // Accepting has a thread of its own: a flood of new connections takes
  // its turns, not those of the I/O threads that serve the open ones.
  asio::io_context accepting{1};
  std::thread accept_thread;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Keeps the I/O threads running while every connection waits on a handler
  // (no socket operation pending) and after the acceptor has closed.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::string local;

  std::mutex state_mutex;
  std::condition_variable state_changed;
  enum class State { idle, running, stopping, stopped } state = State::idle;
};

Server::Server(ServerOptions options, Handler app)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(app))) {}

Server::~Server() { stop(); }

std::expected<std::uint16_t, std::string> Server::start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mutex);
    if (s.state != Impl::State::idle) return std::unexpected(std::string("server already started"));
  }
  const ServerOptions& opt = s.ctx->options();
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(opt.address, ec);
  if (ec) return std::unexpected("invalid IP address: " + opt.address);
  const tcp::endpoint endpoint(addr, opt.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    return std::unexpected(ec.message());
  }
  const tcp::endpoint bound = s.acceptor.local_endpoint(ec);
  const std::uint16_t port = ec ? opt.port : bound.port();
  s.local = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(port)
                         : addr.to_string() + ":" + std::to_string(port);
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.work.push_back(asio::make_work_guard(s.accepting));
  asio::post(s.acceptor.get_executor(), [&s] { s.accept(); });
  s.accept_thread = std::thread([&s] {
    for (;;) {
      try {
        s.accepting.run();
        return;
      } catch (const std::exception& e) {
        TV_ERROR("tallvane::http", "accept thread caught: {}", e.what());
      }
    }
  });
  for (auto& ioc : s.iocs) {
    s.io_threads.emplace_back([ioc = ioc.get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          TV_ERROR("tallvane::http", "I/O thread caught: {}", e.what());
        }
      }
    });
  }
  {
    std::lock_guard lock(s.state_mutex);
    s.state = Impl::State::running;
  }
  return port;
}

std::string Server::local_address() const { return impl_->local; }

std::size_t Server::parked_requests() const { return impl_->ctx->parked_requests(); }

void Server::stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.state_mutex);
    if (s.state == Impl::State::idle) {
      s.state = Impl::State::stopped;
      s.state_changed.notify_all();
      return;
    }
    if (s.state == Impl::State::stopping) {
      s.state_changed.wait(lock, [&s] { return s.state == Impl::State::stopped; });
      return;
    }
    if (s.state == Impl::State::stopped) return;
    s.state = Impl::State::stopping;
  }
  for (auto& c : s.ctx->begin_stop()) c->begin_shutdown();
  asio::post(s.acceptor.get_executor(), [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.backoff.cancel();
  });
  const auto deadline = std::chrono::steady_clock::now() + s.ctx->options().shutdown_grace;
  if (!s.ctx->wait_until_empty(deadline)) {
    // What is still parked has had its grace: its connections close now.
    s.ctx->stop_parking();
    for (auto& c : s.ctx->open_connections()) c->force_close();
    s.ctx->wait_until_empty(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  s.work.clear();
  s.accepting.stop();
  if (s.accept_thread.joinable()) s.accept_thread.join();
  for (auto& ioc : s.iocs) ioc->stop();
  for (std::thread& t : s.io_threads) t.join();
  s.io_threads.clear();
  // The close posted above never runs when the I/O threads stopped before
  // reaching it (a busy machine): the port would keep taking connections
  // until the server is destroyed. With the threads gone it is safe here.
  {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    s.backoff.cancel();
  }
  // Parked requests first: nothing is posted to the pool once it stops.
  s.ctx->stop_parking();
  s.ctx->pool().shutdown();
  {
    std::lock_guard lock(s.state_mutex);
    s.state = Impl::State::stopped;
  }
  s.state_changed.notify_all();
}

void Server::wait() {
  Impl& s = *impl_;
  std::unique_lock lock(s.state_mutex);
  s.state_changed.wait(
      lock, [&s] { return s.state == Impl::State::stopped || s.state == Impl::State::idle; });
}

}  // namespace tallvane::http
