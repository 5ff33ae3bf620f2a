// HTTP/2 connections (prior knowledge) on nghttp2's server session. The
// session and its streams live on the connection's I/O thread; handlers and body
// producers run on the handler pool, so the streams of one connection are
// answered independently of each other.
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.hpp"
#include "http/server_context.hpp"

namespace tallvane::http::detail {

namespace {

namespace asio = boost::asio;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "proxy-connection") || iequals(name, "transfer-encoding") ||
         iequals(name, "upgrade") || iequals(name, "content-length");
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

struct Stream {
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (progress) progress->finish();
  }
  std::int32_t id = 0;
  Request req;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  std::size_t body_limit = 0;
  std::shared_ptr<BodyFile> spool;  // the body's file, for a route that spools it
  bool spools = false;              // the route spools its body
  // Asking whether the body may come: DATA is held unread in `held` (at most
  // the stream's flow-control window, which is not opened meanwhile).
  bool admitting = false;
  std::string held;
  std::shared_ptr<void> slot;         // its place among the admitted bodies
  std::shared_ptr<void> body_memory;  // what its body in memory is counted against
  std::shared_ptr<BodyProgress> progress;  // see follow_progress
  // The progress of an admitted body: what came since `window_start`, what
  // must have come by the window's end (see watch_progress).
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t window_bytes = 0;
  std::uint64_t window_required = 0;
  std::chrono::steady_clock::time_point deadline{};  // body_max_duration
  bool watched = false;                              // its pace is watched (watch_progress)
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  bool head_request = false;
  bool request_done = false;  // the whole request arrived
  bool answered = false;      // an answer was submitted
  bool early = false;         // answered before the request was complete
  // Body of the answer: `out` from `out_offset` is ready to send.
  std::string out;
  std::size_t out_offset = 0;
  bool out_done = false;
  std::shared_ptr<BodySource> source;
  std::shared_ptr<void> hold;  // the answer's Response::hold, until the stream closes
  bool pulling = false;
  // An answer being sent (see watch_answer): what its DATA took since
  // `stall_start`, and how much of it is still to go.
  bool watch_download = false;
  std::chrono::steady_clock::time_point stall_start;
  std::uint64_t stall_bytes = 0;
  std::uint64_t stall_taken = 0;  // the connection's bytes taken at stall_start
  std::optional<std::uint64_t> download_left;
  // Since the answer's first byte (watch_answer): its DATA sent in all.
  std::chrono::steady_clock::time_point answer_start;
  std::uint64_t answer_sent = 0;
  bool stalled = false;  // reset for taking too little; its body is let go
  // Handled later: the connection's unsent answers were over their bound.
  bool waiting = false;
  // Set when the stream closes: a request still waiting for its turn then
  // never reaches its handler.
  std::shared_ptr<Cancellation> gone = std::make_shared<Cancellation>();
};

// A token bucket of what one client sends (see count_in).
struct FrameBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point counted = std::chrono::steady_clock::now();
};

class Http2Session : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerContext> ctx, tcp::socket socket, Peer peer)
      : ctx_(std::move(ctx)),
        socket_(std::move(socket)),
        idle_timer_(socket_.get_executor()),
        progress_timer_(socket_.get_executor()),
        download_timer_(socket_.get_executor()),
        peer_(std::move(peer)) {}

  void run(const std::string& initial) {
    if (!registration_.enroll(ctx_, weak_from_this()) || !init()) {
      close();
      return;
    }
    if (!receive(reinterpret_cast<const uint8_t*>(initial.data()), initial.size())) return;
    flush();
    arm_idle_timer();
    read();
  }

  // After an h2c upgrade: the upgrade request is stream 1, already complete.
  void run_upgraded(const std::string& initial, const std::string& settings, Request req) {
    if (!registration_.enroll(ctx_, weak_from_this()) || !init()) {
      close();
      return;
    }
    const bool head = req.method == "HEAD";
    if (nghttp2_session_upgrade2(h2_.get(), reinterpret_cast<const uint8_t*>(settings.data()),
                                 settings.size(), head ? 1 : 0, nullptr) != 0) {
      close();
      return;
    }
    auto stream = std::make_unique<Stream>();
    stream->id = 1;
    stream->req = std::move(req);
    stream->head_request = head;
    stream->request_done = true;
    Stream& s = *stream;
    nghttp2_session_set_stream_user_data(h2_.get(), s.id, &s);
    streams_[s.id] = std::move(stream);
    registration_.busy();
    dispatch(s);
    if (!receive(reinterpret_cast<const uint8_t*>(initial.data()), initial.size())) return;
    flush();
    arm_idle_timer();
    read();
  }

  void begin_shutdown() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      nghttp2_submit_goaway(self->h2_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->h2_.get()),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      // A body still coming has nothing running yet: its stream is refused
      // now (the client may send it again), so a trickle does not hold up
      // the stop for its grace.
      for (auto& [id, stream] : self->streams_) {
        if (!stream->answered && !stream->request_done && !stream->admitting) {
          self->answer_early(*stream, server_stopping());
        }
      }
      self->flush();
    });
  }

  void force_close() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  bool init() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return false;
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> cbs(raw);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs.get(), &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs.get(), &on_frame_send);
    // The windows are opened as the body is taken, not as it arrives, so a
    // body waiting for its admission is held to its stream's window.
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return false;
    std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    // The library's own reset bound, left well above this session's (see
    // count_reset), so the one that ends a flood says why.
    const ServerOptions& o = ctx_->options();
    nghttp2_option_set_stream_reset_rate_limit(option.get(), 4 * o.max_stream_resets_burst + 4,
                                               4 * o.max_stream_resets_per_second + 4);
    resets_.tokens = static_cast<double>(o.max_stream_resets_burst);
    control_frames_.tokens = static_cast<double>(o.max_control_frames_burst);
    // The library's own bounds on what one client makes it hold or do:
    // acknowledgements queued for a client that does not read, entries in
    // one SETTINGS frame, CONTINUATION frames after one HEADERS, and the
    // table its answers' header compression keeps.
    nghttp2_option_set_max_outbound_ack(option.get(), 4 * o.max_control_frames_burst + 4);
    nghttp2_option_set_max_settings(option.get(), 16);
    nghttp2_option_set_max_continuations(option.get(), 8);
    nghttp2_option_set_max_deflate_dynamic_table_size(option.get(), 4096);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, cbs.get(), this, option.get()) != 0) return false;
    h2_.reset(session);
    const std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<std::size_t>(
                                                    ctx_->options().max_header_bytes, UINT32_MAX))},
    }};
    return nghttp2_submit_settings(h2_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                                   settings.size()) == 0;
  }

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = self_of(user_data);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->req.version = 20;
    stream->req.peer_address = self.peer_.address;
    stream->req.peer_port = self.peer_.port;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    self.registration_.busy();
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes += namelen + valuelen + 32;
    const std::size_t limit = self_of(user_data).ctx_->options().max_header_bytes;
    if (s->header_bytes > limit) {
      s->headers_too_large = true;  // answered 431 once the block is read
      // A block of a few KiB may decode to megabytes (one large table entry
      // named again and again): past twice the limit the connection ends at
      // once, the rest of the block decoded no further (even run through
      // the table only, its fields would take the I/O thread milliseconds
      // per block from every other connection on it).
      if (s->header_bytes > 2 * limit) {
        Http2Session& self = self_of(user_data);
        if (!self.calmed_) {
          self.calmed_ = true;
          // Its address's new HTTP/2 connections start a little later for
          // a while (header_flood_backoff); logged once a back-off, not per
          // connection of a flood.
          if (self.ctx_->note_header_flood(self.peer_.address)) {
            TV_WARN("tallvane::http",
                    "closed an HTTP/2 connection of {}: a header block decoding past {} bytes; "
                    "its new HTTP/2 connections are delayed for {} ms",
                    self.peer_.address, 2 * limit,
                    self.ctx_->options().header_flood_backoff.count());
          }
        }
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::string(v);
    } else if (n == ":path") {
      s->req.target = std::string(v);
    } else if (n == ":authority") {
      s->authority = std::string(v);
    } else if (!n.starts_with(':')) {
      s->req.headers.add(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = self_of(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) self.count_reset();
    if ((frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
        (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self.count_control_frame();
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.on_request_head(*s, end_stream);
    }
    if (end_stream) {
      s->request_done = true;
      // Handed on once the whole read is taken (see receive): a reset that
      // came with it keeps it from the park hook and its caller's line.
      if (!s->answered && !s->admitting) self.ready_.push_back(s->id);
    }
    return 0;
  }

  // One more RST_STREAM from the client, against the bucket of
  // max_stream_resets_burst refilled at max_stream_resets_per_second.
  void count_reset() {
    const ServerOptions& o = ctx_->options();
    count_in(resets_, o.max_stream_resets_burst, o.max_stream_resets_per_second, "stream resets");
  }

  // One more SETTINGS or PING (each asks an acknowledgement), against the
  // bucket of max_control_frames_burst refilled at
  // max_control_frames_per_second: a flood of them ends the connection
  // instead of taking its I/O thread's turns from the others.
  void count_control_frame() {
    const ServerOptions& o = ctx_->options();
    count_in(control_frames_, o.max_control_frames_burst, o.max_control_frames_per_second,
             "SETTINGS and PING frames");
  }

  // Takes a token of `bucket` (at most `burst`, refilled at `per_second`);
  // none left: GOAWAY ENHANCE_YOUR_CALM, and the connection ends.
  void count_in(FrameBucket& bucket, std::size_t burst, std::size_t per_second,
                std::string_view what) {
    if (calmed_) return;
    const auto now = std::chrono::steady_clock::now();
    const double refill = std::chrono::duration<double>(now - bucket.counted).count() *
                          static_cast<double>(per_second);
    bucket.counted = now;
    bucket.tokens = std::min(static_cast<double>(burst), bucket.tokens + refill);
    if (bucket.tokens >= 1.0) {
      bucket.tokens -= 1.0;
      return;
    }
    calmed_ = true;
    TV_WARN("tallvane::http", "closed an HTTP/2 connection of {}: over {} {} a second",
            peer_.address, per_second, what);
    nghttp2_session_terminate_session(h2_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user_data) {
    Stream* s = stream_of(session, stream_id);
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    if (s != nullptr && s->admitting && !s->answered) {
      // Other streams go on: only the connection's window is opened.
      nghttp2_session_consume_connection(session, len);
      s->held.append(bytes);
      return 0;
    }
    nghttp2_session_consume(session, stream_id, len);
    if (s == nullptr || s->answered) return 0;
    self_of(user_data).take_body(*s, bytes);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                             void* user_data) {
    Http2Session& self = self_of(user_data);
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    if (auto it = self.streams_.find(stream_id); it != self.streams_.end()) {
      it->second->gone->cancel();
    }
    self.streams_.erase(stream_id);
    if (self.streams_.empty()) self.registration_.idle();
    self.dispatch_waiting();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = stream_of(session, frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_DATA) self_of(user_data).window_sent_ += frame->hd.length;
    if (s != nullptr && s->watch_download && frame->hd.type == NGHTTP2_DATA) {
      s->stall_bytes += frame->hd.length;
      s->answer_sent += frame->hd.length;
      if (s->download_left) {
        *s->download_left -= std::min<std::uint64_t>(*s->download_left, frame->hd.length);
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (s != nullptr) s->watch_download = false;
    // An early answer is complete while the client may still be uploading:
    // tell it to stop.
    if (s != nullptr && s->early && !s->request_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Stream* s = stream_of(session, stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t available = s->out.size() - s->out_offset;
    const std::size_t n = std::min(available, length);
    if (n > 0) std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) {
      s->out.clear();
      s->out_offset = 0;
      if (s->out_done) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else {
        // Fetch the next chunk while nghttp2 sends this one.
        self_of(user_data).pull(*s);
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Appends to the body (or its file); false when that answered the stream.
  bool take_body(Stream& s, std::string_view bytes) {
    s.window_bytes += bytes.size();
    s.received += bytes.size();
    if (s.progress) s.progress->received(s.received);
    const std::uint64_t received = s.spool ? s.spool->size() : s.req.body.size();
    if (received + bytes.size() > s.body_limit) {
      answer_early(s, ctx_->too_large(s.body_limit));
      return false;
    }
    if (s.spool) {
      if (auto ok = s.spool->append(bytes); !ok) {
        TV_ERROR("tallvane::http", "cannot spool a request body: {}", ok.error());
        answer_early(s, Response::empty(500));
        return false;
      }
      return true;
    }
    s.req.body.append(bytes);
    return true;
  }

  // The bytes a stream's body will hold: its announced length, else its limit.
  static std::uint64_t announced_bytes(const Stream& s) {
    if (auto cl = s.req.header("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) return n;
    }
    return s.body_limit;
  }

  // The body's file for a route that spools it; false when that answered the stream.
  bool start_body(Stream& s, bool has_body) {
    if (!s.spools) {
      if (!has_body) return true;
      // A body read into memory is counted before its first byte is taken:
      // by its length, or by its limit when none is announced.
      auto held = ctx_->hold_body(s.req, announced_bytes(s), s.slot != nullptr);
      if (!held) {
        answer_early(s, std::move(held.error()));
        return false;
      }
      s.body_memory = std::move(*held);
      watch_progress(s);
      return true;
    }
    auto file = ctx_->new_body_file();
    if (!file) {
      TV_ERROR("tallvane::http", "cannot spool a request body: {}", file.error());
      answer_early(s, Response::empty(500));
      return false;
    }
    s.spool = std::move(*file);
    if (has_body) watch_progress(s);
    return true;
  }

  // Asks, in the handler pool's admission lane, whether the caller may send
  // this body.
  void admit_body(Stream& s) {
    s.admitting = true;
    ctx_->admissions().post([self = shared_from_this(), id = s.id, head = s.req]() mutable {
      std::shared_ptr<void> slot;
      std::optional<Response> refusal = self->ctx_->admit(head, slot);
      const BodyHold* held = head.extension<BodyHold>();
      std::shared_ptr<BodyProgress> progress =
          held != nullptr && !refusal ? held->progress : nullptr;
      asio::post(self->socket_.get_executor(), [self, id, refusal = std::move(refusal),
                                                slot = std::move(slot),
                                                progress = std::move(progress)]() mutable {
                   auto it = self->closed_ ? self->streams_.end() : self->streams_.find(id);
                   if (it == self->streams_.end()) {  // the client cancelled it
                     if (progress) progress->finish();
                     return;
                   }
                   if (!refusal) self->follow_progress(*it->second, std::move(progress));
                   self->on_admitted(*it->second, std::move(refusal), std::move(slot));
                   self->flush();
                 });
    });
  }

  // The admission may end the body as too slow, to give its place to
  // another caller: then it is answered as a body that failed its window.
  void follow_progress(Stream& s, std::shared_ptr<BodyProgress> progress) {
    s.progress = std::move(progress);
    if (!s.progress) return;
    // Only posts: it may be called on any thread, under the admission's lock.
    s.progress->on_end([weak = weak_from_this(), executor = socket_.get_executor(), id = s.id] {
      asio::post(executor, [weak, id] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        Stream& s = *it->second;
        if (s.answered || s.early || s.request_done) return;
        TV_WARN("tallvane::http", "ended a request body from {}: under the pace, for another",
                self->peer_.address);
        self->answer_early(s, self->ctx_->body_too_slow(s.spools));
        self->flush();
      });
    });
  }

  void on_admitted(Stream& s, std::optional<Response> refusal, std::shared_ptr<void> slot) {
    s.admitting = false;
    const std::string held = std::move(s.held);
    s.held.clear();
    nghttp2_session_consume_stream(h2_.get(), s.id, held.size());
    if (s.answered) return;
    if (refusal) {
      answer_early(s, std::move(*refusal));
      return;
    }
    s.slot = std::move(slot);
    if (!start_body(s, true)) return;
    if (!held.empty() && !take_body(s, held)) return;
    if (s.request_done) dispatch(s);
  }

  // A body holds its memory's share, or one of the few upload places: one
  // that delivers too little in a window is answered 408 and reset, so a
  // trickled body keeps neither longer than a window.
  void watch_progress(Stream& s) {
    s.watched = true;
    if (auto cl = s.req.header("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) s.length = n;
    }
    const auto now = std::chrono::steady_clock::now();
    s.deadline = now + ctx_->body_max_duration(s.spools, s.length.value_or(s.body_limit));
    start_window(s, now);
    if (!progress_armed_) arm_progress_timer();
  }

  void start_window(Stream& s, std::chrono::steady_clock::time_point now) {
    s.window_start = now;
    s.window_bytes = 0;
    s.window_required =
        ctx_->upload_window_minimum(s.length ? *s.length - std::min(*s.length, s.received)
                                             : std::numeric_limits<std::uint64_t>::max());
  }

  // Looks at the admitted bodies a few times per window, each judged at the
  // end of its own window.
  void arm_progress_timer() {
    progress_armed_ = true;
    const auto window = ctx_->options().upload_window;
    progress_timer_.expires_after(std::max(window / 4, std::chrono::milliseconds(1)));
    progress_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) {
        self->progress_armed_ = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto window = self->ctx_->options().upload_window;
      bool watching = false;
      for (auto& [id, stream] : self->streams_) {
        Stream& s = *stream;
        if (!s.watched || s.answered || s.request_done) continue;
        if (now - s.window_start < window && now < s.deadline) {
          watching = true;
        } else if (s.window_bytes < s.window_required || now >= s.deadline) {
          TV_WARN("tallvane::http", "ended a request body from {}: under {} bytes in {} ms",
                  self->peer_.address, s.window_required, window.count());
          self->answer_early(s, self->ctx_->body_too_slow(s.spools));
        } else {
          self->start_window(s, now);
          watching = true;
        }
      }
      self->flush();
      if (watching && !self->closed_) {
        self->arm_progress_timer();
      } else {
        self->progress_armed_ = false;
      }
    });
  }

  void on_request_head(Stream& s, bool end_stream) {
    if (s.authority.size() > 0 && !s.req.headers.has("host")) {
      s.req.headers.add("host", s.authority);
    }
    // Cookies may arrive split over several fields; handlers expect one.
    if (auto cookies = s.req.headers.get_all("cookie"); cookies.size() > 1) {
      std::string joined;
      for (std::string_view c : cookies) {
        if (!joined.empty()) joined += "; ";
        joined += c;
      }
      s.req.headers.set("cookie", joined);
    }
    split_target(s.req);
    s.head_request = s.req.method == "HEAD";
    if (s.headers_too_large) {
      answer_early(s, Response::empty(431));
      return;
    }
    s.body_limit = ctx_->body_limit(s.req.method, s.req.path);
    if (auto cl = s.req.header("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size() && n > s.body_limit) {
        answer_early(s, ctx_->too_large(s.body_limit));
        return;
      }
    }
    s.spools = ctx_->spools_body(s.req.method, s.req.path);
    if (!end_stream && (ctx_->admits_body(s.body_limit) ||
                        (!s.spools && ctx_->asks_admission(s.req, announced_bytes(s))))) {
      admit_body(s);
      return;
    }
    start_body(s, !end_stream);
  }

  void answer_early(Stream& s, Response r) {
    s.early = true;
    s.slot.reset();  // nothing more of the body is taken: its place is free now
    if (s.progress) s.progress->finish();
    s.req.body = std::string();
    s.body_memory.reset();
    s.spool.reset();
    ctx_->note_early_answer(r);
    submit(s, std::move(r));
  }

  void dispatch(Stream& s) {
    s.answered = true;  // from here on the handler answers
    if (s.progress) s.progress->finish();
    // A client that does not read its answers gets no more handled on this
    // connection until it does (or they are reset): what one connection's
    // unsent answers hold stays bounded.
    if (waiting_.empty() && unsent_answer_bytes() < ctx_->options().max_unsent_answer_bytes) {
      run_handler(s);
      return;
    }
    s.waiting = true;
    waiting_.push_back(s.id);
    dispatch_waiting();
    if (s.waiting && !download_armed_) arm_download_timer();
  }

  void run_handler(Stream& s) {
    if (s.spool) {
      s.spool->finish();
      s.req.body_file = std::move(s.spool);
    }
    if (s.slot) s.req.set_extension(AdmittedBody{std::move(s.slot)});
    if (s.body_memory) s.req.set_extension(BodyMemory{std::move(s.body_memory)});
    s.req.cancellation = s.gone;
    ctx_->park_then_post(
        std::move(s.req), [self = shared_from_this(), id = s.id, gone = s.gone](Request& req) {
          // Reset (or its connection closed) while it waited: no one reads the
          // answer, so it is not built.
          if (gone->cancelled()) return;
          Response resp = self->ctx_->invoke(req);
          // The body is handled: its place goes back before the answer does.
          req.remove_extension<AdmittedBody>();
          asio::post(self->socket_.get_executor(),
                     [self, id, req = std::move(req), resp = std::move(resp)]() mutable {
                       if (self->closed_) return;
                       auto it = self->streams_.find(id);
                       if (it == self->streams_.end()) return;  // the client cancelled it
                       self->hold_if_it_must_wait(req, resp, id);
                       self->submit(*it->second, std::move(resp));
                       self->flush();
                     });
        });
  }

  void submit(Stream& s, Response r) {
    s.answered = true;
    s.hold = std::move(r.hold);
    if (r.status < 200 || r.status > 999) {
      TV_ERROR("tallvane::http", "handler answered with status {}; sent 500 instead", r.status);
      r = Response::empty(500);
    }
    std::vector<std::string> storage;
    storage.reserve(2 * r.headers.entries().size() + 8);
    std::vector<nghttp2_nv> nva;
    nva.reserve(r.headers.entries().size() + 4);
    auto add = [&](std::string name, std::string value) {
      storage.push_back(std::move(name));
      storage.push_back(std::move(value));
    };
    add(":status", std::to_string(r.status));
    bool has_date = false;
    std::optional<std::uint64_t> given_length;
    for (const auto& [name, value] : r.headers.entries()) {
      if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && p == value.data() + value.size()) given_length = n;
        continue;
      }
      if (connection_specific(name)) continue;
      if (!header_is_writable(name, value)) {
        TV_WARN("tallvane::http", "dropped an unwritable response header {}", name);
        continue;
      }
      if (iequals(name, "date")) has_date = true;
      add(lower(name), value);
    }
    if (!has_date) add("date", http_date());

    bool with_body = false;
    std::optional<std::uint64_t> length;
    if (!status_allows_body(r.status)) {
      if (r.status == 304) length = given_length;
    } else if (s.head_request) {
      if (given_length && r.body.empty()) {
        length = given_length;
      } else if (r.stream) {
        length = r.stream_length;
      } else {
        length = r.body.size();
      }
    } else if (r.stream) {
      length = r.stream_length;
      s.source =
          std::make_shared<BodySource>(std::move(r.stream), r.stream_length, r.stream_reads_file);
      with_body = true;
    } else {
      length = r.body.size();
      s.out = std::move(r.body);
      s.out_done = true;
      with_body = !s.out.empty();
    }
    if (length) add("content-length", std::to_string(*length));
    for (std::size_t i = 0; i + 1 < storage.size(); i += 2) {
      nva.push_back(make_nv(storage[i], storage[i + 1]));
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    const int rv = nghttp2_submit_response(h2_.get(), s.id, nva.data(), nva.size(),
                                           with_body ? &provider : nullptr);
    if (rv != 0) {
      nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (s.source) pull(s);
    if (with_body) watch_answer(s, length);
  }

  // An answer waiting for its client holds its body in memory (or a
  // finished file and one of its caller's download places): one whose
  // stream takes less than a piece of it (64 KiB, or its rest) in
  // download_stall is reset and lets all of it go, as a stalled HTTP/1.1
  // download is cut off.
  void watch_answer(Stream& s, std::optional<std::uint64_t> length) {
    s.watch_download = true;
    s.stall_start = std::chrono::steady_clock::now();
    s.stall_bytes = 0;
    s.stall_taken = connection_taken();
    s.download_left = length;
    s.answer_start = s.stall_start;
    s.answer_sent = 0;
    if (!download_armed_) arm_download_timer();
  }

  void arm_download_timer() {
    download_armed_ = true;
    const auto stall = ctx_->options().download_stall;
    download_timer_.expires_after(std::max(stall / 4, std::chrono::milliseconds(1)));
    download_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) {
        self->download_armed_ = false;
        return;
      }
      self->check_downloads();
    });
  }

  void check_downloads() {
    static constexpr std::uint64_t kPiece = 64 * 1024;
    const auto now = std::chrono::steady_clock::now();
    const auto stall = ctx_->options().download_stall;
    bool watching = false;
    // A connection whose every answer stalled and that asks nothing more
    // is a client that is not reading: closed.
    if (stall_reset_ && active_streams() == 0) {
      close();
      download_armed_ = false;
      return;
    }
    bool reset_now = false;
    const std::uint64_t taken = connection_taken();
    // A connection that takes answer_min_rate in all reads at a person's
    // pace, however its streams share it; one that does not has its
    // answers held whole that are behind that rate ended.
    const std::size_t rate = ctx_->options().answer_min_rate;
    const double checked_for = std::chrono::duration<double>(now - window_checked_).count();
    const bool slow_connection =
        rate != 0 && static_cast<double>(window_sent_) < static_cast<double>(rate) * checked_for;
    window_sent_ = 0;
    window_checked_ = now;
    auto behind = [&](const Stream& s) {
      if (!slow_connection || s.source || !s.download_left || *s.download_left == 0) return false;
      const double since =
          std::chrono::duration<double>(now - s.answer_start - ctx_->options().answer_rate_grace)
              .count();
      return since > 0 && static_cast<double>(s.answer_sent) < static_cast<double>(rate) * since;
    };
    for (auto& [id, stream] : streams_) {
      Stream& s = *stream;
      if (!s.watch_download) continue;
      const bool too_slow = behind(s);
      if (now - s.stall_start < stall && !too_slow) {
        watching = true;
        continue;
      }
      const std::uint64_t required = std::min(kPiece, s.download_left.value_or(kPiece));
      // A stream whose DATA waits behind a full socket queue (its own window
      // open) is not stalled while the client takes the connection's bytes
      // at the pace; one its client gives no window is.
      const bool queued_behind = taken - s.stall_taken >= required &&
                                 nghttp2_session_get_stream_remote_window_size(h2_.get(), s.id) > 0;
      if ((s.stall_bytes < required && !queued_behind) || too_slow) {
        TV_WARN("tallvane::http", "reset an answer to {}: under {} bytes in {} ms", peer_.address,
                required, stall.count());
        s.watch_download = false;
        s.stalled = true;
        reset_now = true;
        s.source.reset();
        s.hold.reset();
        s.out.clear();
        s.out_offset = 0;
        nghttp2_submit_rst_stream(h2_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
        continue;
      }
      s.stall_start = now;
      s.stall_bytes = 0;
      s.stall_taken = taken;
      watching = true;
    }
    // A client that takes nothing at all of the connection cannot be sent
    // the reset either: the connection is closed instead.
    if (writing_ && now - last_written_ >= stall && had_stalled_download()) {
      close();
      download_armed_ = false;
      return;
    }
    if (reset_now) stall_reset_ = true;
    dispatch_waiting();
    flush();
    if ((watching || reset_now || had_stalled_download()) && !closed_) {
      arm_download_timer();
    } else {
      download_armed_ = false;
    }
  }

  // The bytes of this connection its client has taken: those written, less
  // those still in the socket's send queue.
  std::uint64_t connection_taken() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return socket_written_ -
           std::min<std::uint64_t>(socket_written_, static_cast<std::uint64_t>(queued));
  }

  // Streams that are neither reset for a stall nor answered in full yet.
  std::size_t active_streams() const {
    std::size_t n = 0;
    for (const auto& [id, stream] : streams_) {
      if (!stream->stalled) ++n;
    }
    return n;
  }

  // An answer too small to be counted whole (ServerOptions::answer_hold_bytes)
  // is counted all the same when it cannot go out at once: a client that
  // reads nothing would otherwise hold its connection's streams of small
  // answers, uncounted, on as many connections as it opens.
  void hold_if_it_must_wait(const Request& req, Response& resp, std::int32_t id) {
    const auto& hold_answer = ctx_->options().hold_answer;
    if (!hold_answer || resp.hold || resp.stream || resp.body.empty()) return;
    const std::size_t bytes = resp.body.size();
    const std::int32_t stream_window = nghttp2_session_get_stream_remote_window_size(h2_.get(), id);
    const std::int32_t connection_window = nghttp2_session_get_remote_window_size(h2_.get());
    const std::size_t window =
        static_cast<std::size_t>(std::max(0, std::min(stream_window, connection_window)));
    if (bytes <= window && unsent_answer_bytes() == 0) return;
    resp.hold = hold_answer(req, resp);
  }

  // The answer bytes this connection holds for its client, not sent yet.
  std::size_t unsent_answer_bytes() const {
    std::size_t n = 0;
    for (const auto& [id, stream] : streams_) n += stream->out.size() - stream->out_offset;
    return n;
  }

  // Hands the requests that waited for the unsent answers to go down to
  // the handlers, in their order, while the bound allows.
  void dispatch_waiting() {
    while (!waiting_.empty() && unsent_answer_bytes() < ctx_->options().max_unsent_answer_bytes) {
      const std::int32_t id = waiting_.front();
      waiting_.pop_front();
      auto it = streams_.find(id);
      if (it == streams_.end() || !it->second->waiting) continue;  // the client cancelled it
      it->second->waiting = false;
      run_handler(*it->second);
    }
  }

  bool had_stalled_download() const {
    for (const auto& [id, stream] : streams_) {
      if (stream->stalled) return true;
    }
    return false;
  }

  // Asks for the next chunk of a streamed answer; one at a
  // time per stream, so a slow reader holds at most one chunk in memory.
  void pull(Stream& s) {
    if (!s.source || s.pulling || s.out_done) return;
    s.pulling = true;
    auto fetch = [self = shared_from_this(), id = s.id, source = s.source] {
      std::optional<std::string> chunk = source->next();
      const bool failed = source->failed();
      asio::post(self->socket_.get_executor(), [self, id, failed,
                                                chunk = std::move(chunk)]() mutable {
        if (self->closed_) return;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        Stream& st = *it->second;
        st.pulling = false;
        if (st.stalled) return;
        if (chunk) {
          st.out += *chunk;
        } else if (failed) {
          nghttp2_submit_rst_stream(self->h2_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        } else {
          st.out_done = true;
        }
        nghttp2_session_resume_data(self->h2_.get(), id);
        self->flush();
      });
    };
    // A finished file is read here on the I/O thread (after nghttp2's
    // callback that asked for it), not on a handler thread.
    if (s.source->reads_file()) {
      asio::post(socket_.get_executor(), std::move(fetch));
    } else {
      ctx_->pool().post(std::move(fetch));
    }
  }

  bool receive(const uint8_t* data, std::size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(h2_.get(), data, n);
    if (rv < 0) {
      ready_.clear();
      close();
      return false;
    }
    // The requests that came whole in this read and are still open: a
    // stream reset within the same read cost its parse and nothing more.
    std::vector<std::int32_t> ready;
    ready.swap(ready_);
    for (const std::int32_t id : ready) {
      if (closed_ || calmed_) break;
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      Stream& s = *it->second;
      if (!s.answered && !s.admitting) dispatch(s);
    }
    return true;
  }

  void read() {
    socket_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](
                                                     boost::system::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) {
        self->close();
        return;
      }
      self->last_activity_ = std::chrono::steady_clock::now();
      if (!self->receive(self->rbuf_.data(), n)) return;
      self->flush();
      if (!self->closed_ && nghttp2_session_want_read(self->h2_.get()) != 0) self->read();
    });
  }

  void flush() {
    if (writing_ || closed_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_.get(), &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (wbuf_.size() >= 64 * 1024) break;
    }
    if (wbuf_.empty()) {
      if (nghttp2_session_want_read(h2_.get()) == 0 && nghttp2_session_want_write(h2_.get()) == 0) {
        close();
      }
      return;
    }
    if (!writing_) last_written_ = std::chrono::steady_clock::now();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(wbuf_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                        self->writing_ = false;
                        self->socket_written_ += n;
                        if (self->closed_) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->last_activity_ = std::chrono::steady_clock::now();
                        self->last_written_ = self->last_activity_;
                        self->dispatch_waiting();
                        self->flush();
                      });
  }

  // Closes the connection after idle_timeout without streams; requests in
  // progress keep it open however long they take.
  void arm_idle_timer() {
    idle_timer_.expires_after(ctx_->options().idle_timeout);
    idle_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      const auto idle_for = std::chrono::steady_clock::now() - self->last_activity_;
      if (self->streams_.empty() && idle_for >= self->ctx_->options().idle_timeout) {
        nghttp2_session_terminate_session(self->h2_.get(), NGHTTP2_NO_ERROR);
        self->flush();
        return;
      }
      self->arm_idle_timer();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_timer_.cancel();
    progress_timer_.cancel();
    download_timer_.cancel();
    // Nothing more is sent: the answers' files are let go now.
    for (auto& [id, stream] : streams_) {
      stream->gone->cancel();
      stream->source.reset();
      stream->hold.reset();
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<ServerContext> ctx_;
  tcp::socket socket_;
  asio::steady_timer idle_timer_;
  asio::steady_timer progress_timer_;  // see watch_progress
  bool progress_armed_ = false;
  asio::steady_timer download_timer_;  // see watch_answer
  bool download_armed_ = false;
  bool stall_reset_ = false;  // an answer of this connection was reset for a stall
  // Streams whose request came whole in the read being taken (see receive).
  std::vector<std::int32_t> ready_;
  // The client's stream resets (count_reset); calmed_ once over the bound.
  FrameBucket resets_;
  // The client's SETTINGS and PING frames (count_control_frame).
  FrameBucket control_frames_;
  bool calmed_ = false;
  // DATA sent on the connection since the last check_downloads, and when that was.
  std::uint64_t window_sent_ = 0;
  std::chrono::steady_clock::time_point window_checked_ = std::chrono::steady_clock::now();
  std::deque<std::int32_t> waiting_;  // streams held back, see dispatch
  Peer peer_;
  Registration registration_;
  SessionPtr h2_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, 16 * 1024> rbuf_{};
  std::string wbuf_;
  std::uint64_t socket_written_ = 0;  // bytes written to the socket in all
  bool writing_ = false;
  bool closed_ = false;
  // When the write in progress began (or the last one ended).
  std::chrono::steady_clock::time_point last_written_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

}  // namespace

void start_http2_upgraded(std::shared_ptr<ServerContext> ctx, tcp::socket socket,
                          std::string initial, Peer peer, std::string settings, Request request) {
  auto session = std::make_shared<Http2Session>(std::move(ctx), std::move(socket), std::move(peer));
  session->run_upgraded(initial, settings, std::move(request));
}

void start_http2(std::shared_ptr<ServerContext> ctx, tcp::socket socket, std::string initial,
                 Peer peer) {
  auto session = std::make_shared<Http2Session>(std::move(ctx), std::move(socket), std::move(peer));
  session->run(initial);
}

}  // namespace tallvane::http::detail
