// HTTP/1.1 connections: Beast parses request heads and bodies; answers are
// written by hand (the head is built on the handler thread, so the I/O thread
// only copies bytes to the socket).
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "http/server_context.hpp"

namespace tallvane::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A body above this size is read in pieces of up to kBodyReadBytes.
constexpr std::uint64_t kSmallBodyBytes = 16 * 1024;
constexpr std::uint64_t kBodyReadBytes = 64 * 1024;  // the most one read takes

// A request body that goes straight to a BodyFile as the parser hands it over.
struct SpoolBody {
  using value_type = std::shared_ptr<BodyFile>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& file) : file_(file) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b = *it;
        if (!file_ || !file_->append({static_cast<const char*>(b.data()), b.size()})) {
          ec = beast::errc::make_error_code(beast::errc::no_space_on_device);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) {
      if (file_) file_->finish();
      ec = {};
    }

   private:
    value_type& file_;
  };
};

// An answer ready for the wire.
struct Outgoing {
  std::string head;
  std::string body;                    // fixed body, empty when streamed
  std::shared_ptr<BodySource> source;  // streamed body
  std::optional<std::string> first;    // first chunk, pulled on the handler thread
  bool chunked = false;
  bool keep_alive = true;
  std::shared_ptr<void> hold;  // Response::hold
};

std::optional<std::uint64_t> parse_length(std::string_view v) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

void append_status_line(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

void append_chunk(std::string& out, std::string_view data) {
  std::array<char, 20> hex{};
  auto [p, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), data.size(), 16);
  out.append(hex.data(), p);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// Turns the handler's answer into wire form: the framing headers are always
// the server's own, so a handler cannot announce a length it does not send.
Outgoing prepare(Response&& r, bool head_request, int version, bool keep_alive, bool stopping) {
  Outgoing out;
  out.hold = std::move(r.hold);
  int status = r.status;
  if (status < 200 || status > 999) {
    TV_ERROR("tallvane::http", "handler answered with status {}; sent 500 instead", status);
    r = Response::empty(500);
    status = 500;
  }
  std::optional<std::uint64_t> given_length;
  bool has_date = false;
  for (const auto& [name, value] : r.headers.entries()) {
    if (iequals(name, "connection")) {
      if (iequals(value, "close")) keep_alive = false;
    } else if (iequals(name, "content-length")) {
      given_length = parse_length(value);
    } else if (iequals(name, "date")) {
      has_date = true;
    }
  }
  if (stopping) keep_alive = false;

  std::optional<std::uint64_t> length;
  if (!status_allows_body(status)) {
    if (status == 304) length = given_length;
  } else if (head_request) {
    if (given_length && r.body.empty()) {
      length = given_length;
    } else if (r.stream) {
      length = r.stream_length;
    } else {
      length = r.body.size();
    }
  } else if (r.stream) {
    out.source =
        std::make_shared<BodySource>(std::move(r.stream), r.stream_length, r.stream_reads_file);
    if (r.stream_length) {
      length = r.stream_length;
    } else if (version >= 11) {
      out.chunked = true;
    } else {
      keep_alive = false;  // HTTP/1.0: the end of the body is the end of the connection
    }
  } else {
    length = r.body.size();
    out.body = std::move(r.body);
  }

  std::string& h = out.head;
  h.reserve(256);
  append_status_line(h, status);
  for (const auto& [name, value] : r.headers.entries()) {
    if (iequals(name, "connection") || iequals(name, "content-length") ||
        iequals(name, "transfer-encoding") || iequals(name, "keep-alive")) {
      continue;
    }
    if (!header_is_writable(name, value)) {
      TV_WARN("tallvane::http", "dropped an unwritable response header {}", name);
      continue;
    }
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (!has_date) {
    h += "date: ";
    h += http_date();
    h += "\r\n";
  }
  if (length) {
    h += "content-length: ";
    h += std::to_string(*length);
    h += "\r\n";
  }
  if (out.chunked) h += "transfer-encoding: chunked\r\n";
  if (!keep_alive) {
    h += "connection: close\r\n";
  } else if (version == 10) {
    h += "connection: keep-alive\r\n";
  }
  h += "\r\n";
  out.keep_alive = keep_alive;
  return out;
}

bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The decoded HTTP2-Settings of a request that asks, as HTTP/1.1 allows, to go
// on in HTTP/2 over plain TCP ("upgrade: h2c"); nullopt when it does not, or
// asks improperly (then it is served as HTTP/1.1 and the upgrade is ignored).
std::optional<std::string> h2c_settings(const Request& req) {
  if (req.version != 11 || !has_token(req.headers, "upgrade", "h2c") ||
      !has_token(req.headers, "connection", "upgrade")) {
    return std::nullopt;
  }
  const std::vector<std::string_view> values = req.headers.get_all("http2-settings");
  if (values.size() != 1) return std::nullopt;
  auto decoded = core::base64url_decode(values.front(), core::Padding::Optional);
  // Each setting is 6 bytes: a 16-bit identifier and a 32-bit value.
  if (!decoded || decoded->size() % 6 != 0) return std::nullopt;
  return core::to_string(*decoded);
}

std::string error_head(int status, std::string_view body) {
  std::string h;
  append_status_line(h, status);
  if (!body.empty()) h += "content-type: text/plain; charset=utf-8\r\n";
  h += "date: " + http_date() + "\r\n";
  h += "content-length: " + std::to_string(body.size()) + "\r\n";
  h += "connection: close\r\n\r\n";
  h += body;
  return h;
}

class Http1Session : public Connection, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(std::shared_ptr<ServerContext> ctx, tcp::socket socket, Peer peer)
      : ctx_(std::move(ctx)),
        stream_(std::move(socket)),
        progress_timer_(stream_.get_executor()),
        peer_(std::move(peer)) {}

  void run(std::string_view initial) {
    if (!registration_.enroll(ctx_, weak_from_this())) {
      close_now();
      return;
    }
    auto dst = buffer_.prepare(initial.size());
    buffer_.commit(asio::buffer_copy(dst, asio::buffer(initial.data(), initial.size())));
    // Handler threads try their answer on the socket directly and must never
    // block there (see answer_directly).
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    read_request();
  }

  void begin_shutdown() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->handoff_);
      self->close_after_ = true;
      // Waiting for a head (none, or part of one, however slowly it comes)
      // or for the rest of a body: nothing has begun to run, so nothing to
      // finish; the client may send the request again. One lingering after
      // its answer has nothing left to give.
      if (self->state_ == State::reading_head || self->state_ == State::reading_body ||
          self->state_ == State::lingering) {
        self->close_now();
      }
    });
  }

  void force_close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->handoff_);
      self->close_now();
    });
  }

 private:
  enum class State { reading_head, admitting, reading_body, handling, writing, lingering, closed };

  void read_request() {
    if (close_after_ || ctx_->stopping()) {
      close_gracefully();
      return;
    }
    state_ = State::reading_head;
    registration_.idle();
    body_slot_.reset();
    body_memory_.reset();
    body_head_.reset();
    spool_parser_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        ctx_->options().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(ctx_->options().idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (state_ == State::closed) return;
    if (ec == bhttp::error::header_limit) {
      send_error_and_close(431, "");
      return;
    }
    if (ec) {
      // A request that began but could not be read is answered 400; a client
      // that simply went away (or idled out) is not.
      const bool partial = buffer_.size() > 0 && ec != beast::error::timeout &&
                           ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                           ec != asio::error::operation_aborted &&
                           ec != bhttp::error::partial_message;
      if (partial) {
        send_error_and_close(400, "");
      } else {
        close_now();
      }
      return;
    }
    registration_.busy();
    const auto& msg = parser_->get();
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !parser_->chunked()) {
      // Without chunked as the last coding the end of the body cannot be
      // known, and a proxy in front may have judged it differently.
      send_error_and_close(400, "");
      return;
    }
    head_request_ = msg.method() == bhttp::verb::head;
    const std::string_view target(msg.target().data(), msg.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    body_limit_ = ctx_->body_limit(
        std::string_view(msg.method_string().data(), msg.method_string().size()), path);
    if (auto cl = parser_->content_length(); cl && *cl > body_limit_) {
      send_answer_and_close(ctx_->too_large(body_limit_));
      return;
    }
    parser_->body_limit(body_limit_);
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (ctx_->admits_body(body_limit_)) {
      admit_body();
      return;
    }
    if (!spools() && ctx_->asks_admission(body_head(), announced_body_bytes())) {
      admit_body();
      return;
    }
    start_body();
  }

  // Whether the route of the request being read spools its body.
  bool spools() const {
    const auto& msg = parser_->get();
    const std::string_view target(msg.target().data(), msg.target().size());
    return ctx_->spools_body(
        std::string_view(msg.method_string().data(), msg.method_string().size()),
        target.substr(0, target.find('?')));
  }
  // The bytes its body will hold: its length, else its limit.
  std::uint64_t announced_body_bytes() const {
    const auto cl = parser_->content_length();
    return cl ? *cl : body_limit_;
  }
  // The head of the request being read, as the body's hooks see it (built
  // once per request).
  const Request& body_head() {
    if (!body_head_) {
      body_head_ = request_head(parser_->get());
      body_head_->peer_address = peer_.address;
      body_head_->peer_port = peer_.port;
      split_target(*body_head_);
    }
    return *body_head_;
  }

  // Asks, in the handler pool's admission lane, whether the caller may send
  // this body; until the answer nothing more is read from the connection.
  void admit_body() {
    state_ = State::admitting;
    stream_.expires_never();
    Request head = request_head(parser_->get());
    head.peer_address = peer_.address;
    head.peer_port = peer_.port;
    split_target(head);
    ctx_->admissions().post([self = shared_from_this(), head = std::move(head)]() mutable {
      std::shared_ptr<void> slot;
      std::optional<Response> refusal = self->ctx_->admit(head, slot);
      const BodyHold* held = head.extension<BodyHold>();
      std::shared_ptr<BodyProgress> progress =
          held != nullptr && !refusal ? held->progress : nullptr;
      asio::post(self->stream_.get_executor(),
                 [self, refusal = std::move(refusal), slot = std::move(slot),
                  progress = std::move(progress)]() mutable {
                   if (self->state_ == State::closed) {
                     if (progress) progress->finish();
                     return;
                   }
                   if (refusal) {
                     self->send_answer_and_close(std::move(*refusal));
                     return;
                   }
                   self->body_slot_ = std::move(slot);
                   self->follow_progress(std::move(progress));
                   self->start_body();
                 });
    });
  }

  // The body of an admitted (or unasked) request: its file when the route
  // spools it, "100 Continue" when the client waits for it, then the reads.
  void start_body() {
    const auto& msg = parser_->get();
    const std::string_view target(msg.target().data(), msg.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto cl = parser_->content_length();
    body_length_ = cl ? std::optional<std::uint64_t>(*cl) : std::nullopt;
    body_received_ = 0;
    const bool expects_continue = [&] {
      auto expect = msg.find(bhttp::field::expect);
      return expect != msg.end() && msg.version() >= 11 &&
             iequals(std::string_view(expect->value().data(), expect->value().size()),
                     "100-continue");
    }();
    const bool spools = ctx_->spools_body(
        std::string_view(msg.method_string().data(), msg.method_string().size()), path);
    // A body read into memory is counted before its first byte is read: by
    // its length, or by its limit when it comes chunked.
    if (!spools) {
      auto held = ctx_->hold_body(body_head(), announced_body_bytes(), body_slot_ != nullptr);
      body_head_.reset();
      if (!held) {
        send_answer_and_close(std::move(held.error()));
        return;
      }
      body_memory_ = std::move(*held);
    }
    if (spools) {
      auto file = ctx_->new_body_file();
      if (!file) {
        TV_ERROR("tallvane::http", "cannot spool a request body: {}", file.error());
        send_error_and_close(500, "");
        return;
      }
      spool_parser_.emplace(std::move(*parser_));
      parser_.reset();
      spool_parser_->body_limit(body_limit_);
      spool_parser_->get().body() = std::move(*file);
    }
    // A large body of a known length is read straight into the string the
    // handler receives, sized once: through the parser it was copied from the
    // read buffer into a string that grew as it came.
    if (!spool_parser_ && cl && *cl > kSmallBodyBytes) {
      const auto length = static_cast<std::size_t>(*cl);
      // Not cleared first: every byte is written by the reads below before
      // the handler sees the string, and an unfinished one is dropped.
      direct_body_.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
      const std::size_t buffered = std::min(length, buffer_.size());
      direct_received_ =
          asio::buffer_copy(asio::buffer(direct_body_.data(), buffered), buffer_.data());
      buffer_.consume(direct_received_);
      direct_ = true;
    }
    // Each read takes as much as the buffer has room for, and the head left
    // it room for a few hundred bytes: a large body came in hundreds of small
    // reads, each with its own wake-up and time-out. Room for a large piece
    // now; it is given back once the request is handed on.
    if (!direct_ && cl && *cl > kSmallBodyBytes) {
      buffer_.reserve(buffer_.size() +
                      static_cast<std::size_t>(std::min<std::uint64_t>(*cl, kBodyReadBytes)));
    }
    if (expects_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      state_ = State::writing;
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) {
                            self->close_now();
                          } else {
                            self->read_body();
                          }
                        });
      return;
    }
    read_body();
  }

  // The admission may end the body as too slow, to give its place to
  // another caller: then it goes the way of a body that failed its window.
  void follow_progress(std::shared_ptr<BodyProgress> progress) {
    body_progress_ = std::move(progress);
    if (!body_progress_) return;
    // Only posts: it may be called on any thread, under the admission's lock.
    body_progress_->on_end([weak = weak_from_this(), executor = stream_.get_executor(),
                            which = std::weak_ptr<BodyProgress>(body_progress_)] {
      asio::post(executor, [weak, which] {
        if (auto self = weak.lock()) self->end_as_too_slow(which);
      });
    });
  }

  void end_as_too_slow(const std::weak_ptr<BodyProgress>& which) {
    // The body may have come whole meanwhile, and the next request's begun.
    const auto progress = which.lock();
    if (!progress || progress != body_progress_) return;
    if (state_ == State::writing && !watching_) {
      // Still sending "100 Continue": answered once the body is to be read.
      too_slow_ = true;
      return;
    }
    if (state_ != State::reading_body || !watching_) return;
    too_slow_ = true;
    watching_ = false;
    progress_timer_.cancel();
    // The pending read ends with operation_aborted, and its handler answers.
    stream_.cancel();
  }

  // Reads the body piece by piece, each read with its own time-out: a large
  // upload on a slow line may take longer in all than any one pause.
  void read_body() {
    if (state_ == State::closed) return;
    if (too_slow_) {
      answer_too_slow();
      return;
    }
    state_ = State::reading_body;
    if (!watching_) watch_progress();
    if (direct_) {
      read_direct_body();
      return;
    }
    stream_.expires_after(ctx_->options().idle_timeout);
    auto on_read = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_body(ec, n);
    };
    if (spool_parser_) {
      bhttp::async_read_some(stream_, buffer_, *spool_parser_, std::move(on_read));
    } else {
      bhttp::async_read_some(stream_, buffer_, *parser_, std::move(on_read));
    }
  }

  void on_body(beast::error_code ec, std::size_t n) {
    if (state_ == State::closed) return;
    window_bytes_ += n;
    body_received_ += n;
    if (body_progress_) body_progress_->received(body_received_);
    if (too_slow_) {
      answer_too_slow();
      return;
    }
    if (ec == bhttp::error::body_limit) {
      send_answer_and_close(ctx_->too_large(body_limit_));
      return;
    }
    if (ec) {
      spool_parser_.reset();
      close_now();
      return;
    }
    if (spool_parser_ ? spool_parser_->is_done() : parser_->is_done()) {
      dispatch();
    } else {
      read_body();
    }
  }

  // The rest of a body read into direct_body_, each read with its own
  // time-out as in read_body.
  void read_direct_body() {
    if (direct_received_ == direct_body_.size()) {
      dispatch();
      return;
    }
    stream_.expires_after(ctx_->options().idle_timeout);
    stream_.async_read_some(asio::buffer(direct_body_.data() + direct_received_,
                                         direct_body_.size() - direct_received_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ == State::closed) return;
                              self->window_bytes_ += n;
                              self->body_received_ += n;
                              if (self->body_progress_) {
                                self->body_progress_->received(self->body_received_);
                              }
                              if (self->too_slow_) {
                                self->answer_too_slow();
                                return;
                              }
                              if (ec) {
                                self->close_now();
                                return;
                              }
                              self->direct_received_ += n;
                              self->read_direct_body();
                            });
  }

  // A body holds its memory's share, or one of the few upload places: one
  // that trickles is ended at the end of a window in which it delivered too
  // little, instead of after the idle time-out of each read (which every
  // byte restarts).
  void watch_progress() {
    watching_ = true;
    body_deadline_ =
        std::chrono::steady_clock::now() +
        ctx_->body_max_duration(spool_parser_.has_value(), body_length_.value_or(body_limit_));
    arm_progress_window();
  }

  void arm_progress_window() {
    window_bytes_ = 0;
    window_required_ = ctx_->upload_window_minimum(
        body_length_ ? *body_length_ - std::min(*body_length_, body_received_)
                     : std::numeric_limits<std::uint64_t>::max());
    const auto window_end = std::chrono::steady_clock::now() + ctx_->options().upload_window;
    const bool last = body_deadline_ <= window_end;
    progress_timer_.expires_at(last ? body_deadline_ : window_end);
    progress_timer_.async_wait([self = shared_from_this(), last](beast::error_code ec) {
      if (ec || !self->watching_ || self->state_ != State::reading_body) return;
      if (!last && self->window_bytes_ >= self->window_required_) {
        self->arm_progress_window();
        return;
      }
      // The pending read ends with operation_aborted, and its handler answers.
      self->too_slow_ = true;
      self->watching_ = false;
      self->stream_.cancel();
    });
  }

  void stop_watching() {
    watching_ = false;
    progress_timer_.cancel();
    if (body_progress_) {
      body_progress_->finish();
      body_progress_.reset();
    }
  }

  void answer_too_slow() {
    too_slow_ = false;
    const bool spooled = spool_parser_.has_value();
    spool_parser_.reset();
    TV_WARN("tallvane::http", "ended a request body from {}: under {} bytes in {} ms",
            peer_.address, window_required_, ctx_->options().upload_window.count());
    send_answer_and_close(ctx_->body_too_slow(spooled));
  }

  // The request line and headers of a parsed message.
  template <class Message>
  static Request request_head(const Message& msg) {
    Request req;
    req.method.assign(msg.method_string().data(), msg.method_string().size());
    req.target.assign(msg.target().data(), msg.target().size());
    req.version = msg.version() >= 11 ? 11 : 10;
    for (const auto& field : msg) {
      req.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    return req;
  }

  void dispatch() {
    state_ = State::handling;
    stop_watching();
    stream_.expires_never();
    Request req;
    bool keep_alive = true;
    if (spool_parser_) {
      auto msg = spool_parser_->release();
      spool_parser_.reset();
      req = request_head(msg);
      req.body_file = std::move(msg.body());
      if (req.body_file) req.body_file->finish();
      keep_alive = msg.keep_alive();
    } else {
      auto msg = parser_->release();
      parser_.reset();
      req = request_head(msg);
      req.body = direct_ ? std::move(direct_body_) : std::move(msg.body());
      keep_alive = msg.keep_alive();
    }
    direct_ = false;
    direct_body_ = std::string();
    direct_received_ = 0;
    if (body_slot_) req.set_extension(AdmittedBody{std::move(body_slot_)});
    if (body_memory_) req.set_extension(BodyMemory{std::move(body_memory_)});
    if (buffer_.capacity() > kSmallBodyBytes) buffer_.shrink_to_fit();
    req.peer_address = peer_.address;
    req.peer_port = peer_.port;
    split_target(req);
    // An address in its header-flood back-off gets no HTTP/2 session this
    // way, past its delay: its upgrade is ignored and the request served here.
    if (auto settings = h2c_settings(req);
        settings && !close_after_ && !ctx_->stopping() &&
        ctx_->header_flood_delay(peer_.address).count() == 0) {
      switch_to_http2(std::move(req), std::move(*settings));
      return;
    }
    current_ = req.cancellation;
    watch_for_leaving(req.cancellation);
    ctx_->park_then_post(std::move(req), [self = shared_from_this(), keep_alive,
                                          head = head_request_](Request& handled) {
      // Its client left (or the server closed it at its stop) before it ran.
      if (handled.cancellation && handled.cancellation->cancelled()) return;
      Response resp = self->ctx_->invoke(handled);
      // The body is handled: its place goes back before the answer does, so
      // a client that sends its next upload at once finds it free.
      handled.remove_extension<AdmittedBody>();
      Outgoing out =
          prepare(std::move(resp), head, handled.version, keep_alive, self->ctx_->stopping());
      if (out.source) {
        out.first = out.source->next();
        asio::post(self->stream_.get_executor(),
                   [self, out = std::move(out)]() mutable { self->start_write(std::move(out)); });
        return;
      }
      self->answer_directly(std::move(out));
    });
  }

  // While the request waits or runs the socket has no read pending: a wait
  // for it to become readable tells when the client closed, which cancels
  // the request. Only an end of stream or an error counts: bytes of a next
  // request (pipelined) stay in the socket for the next read, and the wait
  // then ends without cancelling. The wait touches nothing the handler
  // thread writes (answer_directly): it only peeks at the socket.
  void watch_for_leaving(const std::shared_ptr<Cancellation>& gone) {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(),
                                 gone = std::weak_ptr<Cancellation>(gone)](beast::error_code ec) {
          if (ec) return;  // closed here, or the socket went to HTTP/2
          char byte = 0;
          const ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            return;
          }
          if (auto cancellation = gone.lock()) cancellation->cancel();
        });
  }

  // Answers 101, then hands the socket to an HTTP/2 session that answers the
  // upgrade request as its stream 1.
  void switch_to_http2(Request req, std::string settings) {
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
    state_ = State::writing;
    stream_.expires_after(ctx_->options().idle_timeout);
    asio::async_write(stream_, asio::buffer(kSwitching.data(), kSwitching.size()),
                      [self = shared_from_this(), req = std::move(req),
                       settings = std::move(settings)](beast::error_code ec, std::size_t) mutable {
                        if (self->state_ == State::closed) return;
                        if (ec) {
                          self->close_now();
                          return;
                        }
                        self->hand_over_to_http2(std::move(req), std::move(settings));
                      });
  }

  void hand_over_to_http2(Request req, std::string settings) {
    stream_.expires_never();
    std::string rest = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // From here the HTTP/2 session owns the socket; this object only waits to go.
    state_ = State::closed;
    registration_.leave();
    start_http2_upgraded(ctx_, stream_.release_socket(), std::move(rest), peer_,
                         std::move(settings), std::move(req));
  }

  // On the handler thread: writes a whole answer straight to the socket, so
  // the usual small answer leaves without waiting for the I/O thread to be
  // scheduled. Sound because while a handler runs the connection has no
  // operation pending and the I/O thread touches it only in begin_shutdown and
  // force_close, which take `handoff_` too. Whatever cannot be written without
  // blocking goes to the I/O thread as usual.
  void answer_directly(Outgoing out) {
    std::unique_lock lock(handoff_);
    if (state_ == State::closed) return;
    keep_alive_ = out.keep_alive && !close_after_;
    const std::array<asio::const_buffer, 2> bufs = {asio::buffer(out.head), asio::buffer(out.body)};
    beast::error_code ec;
    const std::size_t n = stream_.socket().write_some(bufs, ec);
    if (ec && ec != asio::error::would_block) {
      close_now();
      return;
    }
    const std::size_t written = ec ? 0 : n;
    if (written == out.head.size() + out.body.size()) {
      if (!keep_alive_ || close_after_) {
        close_gracefully();
        return;
      }
      // The next read uses the stream's timer, which belongs to the I/O thread.
      lock.unlock();
      asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->state_ != State::closed) self->read_request();
      });
      return;
    }
    state_ = State::writing;
    hold_ = std::move(out.hold);
    answer_started_ = std::chrono::steady_clock::now();
    answer_sent_ = written;
    if (written < out.head.size()) {
      wbuf_ = out.head.substr(written);
      body_ = std::move(out.body);
    } else {
      wbuf_.clear();
      body_ = out.body.substr(written - out.head.size());
    }
    lock.unlock();
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::closed) self->write();
    });
  }

  void start_write(Outgoing out) {
    if (state_ == State::closed) return;
    state_ = State::writing;
    keep_alive_ = out.keep_alive && !close_after_;
    chunked_ = out.chunked;
    source_ = std::move(out.source);
    hold_ = std::move(out.hold);
    answer_started_ = std::chrono::steady_clock::now();
    answer_sent_ = 0;
    wbuf_ = std::move(out.head);
    body_ = std::move(out.body);
    if (source_) {
      frame(std::move(out.first));
    }
    if (source_ && source_->reads_file()) watch_download();
    write();
  }

  // The bytes of the answer the client has taken: those written, less those
  // still in the socket's send queue (unsent or not acknowledged). The
  // kernel takes a slice only once much of a queue of megabytes drained, so
  // slices written say little of how fast the client reads.
  std::uint64_t answer_taken() {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) {
      queued = 0;
    }
    return answer_sent_ - std::min<std::uint64_t>(answer_sent_, static_cast<std::uint64_t>(queued));
  }

  // A download of a finished file holds the file (and its caller's download
  // place) however slowly it is read: one whose client takes less than a
  // piece of it (64 KiB, or what is left) in download_stall is cut off.
  // The client sees a connection reset before the announced length.
  void watch_download() {
    downloading_ = true;
    download_mark_ = 0;
    download_mark_time_ = std::chrono::steady_clock::now();
    arm_download_check();
  }

  void arm_download_check() {
    const auto stall = ctx_->options().download_stall;
    progress_timer_.expires_after(std::max(stall / 4, std::chrono::milliseconds(1)));
    progress_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->downloading_ || self->state_ != State::writing) return;
      self->check_download();
    });
  }

  void check_download() {
    static constexpr std::uint64_t kPiece = 64 * 1024;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t taken = answer_taken();
    // What the client may still take of what was made: the queue, and what
    // is still to be written of the buffers.
    const std::size_t buffered = wbuf_.size() + body_.size();
    const std::uint64_t waiting =
        (answer_sent_ - taken) + (buffered - std::min(written_, buffered));
    const std::uint64_t required = std::min(kPiece, std::max<std::uint64_t>(waiting, 1));
    if (taken - download_mark_ >= required || waiting == 0) {
      download_mark_ = taken;
      download_mark_time_ = now;
    } else if (now - download_mark_time_ >= ctx_->options().download_stall) {
      TV_WARN("tallvane::http", "cut a download to {}: under {} bytes taken in {} ms",
              peer_.address, required, ctx_->options().download_stall.count());
      cut_connection();
      return;
    }
    arm_download_check();
  }

  // Closes with a reset: what the kernel still holds for the client goes
  // now, and the client is told the answer is incomplete.
  void cut_connection() {
    ::linger hard{1, 0};
    ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
  }

  // Appends one pulled chunk (or the end of the body) to the write buffer.
  void frame(std::optional<std::string> chunk) {
    if (chunk) {
      if (chunked_) {
        append_chunk(wbuf_, *chunk);
      } else if (wbuf_.empty()) {
        wbuf_ = std::move(*chunk);
      } else {
        wbuf_ += *chunk;
      }
      return;
    }
    stream_done_ = true;
    if (source_->failed()) {
      // The answer cannot be completed; a cut connection tells the client so.
      keep_alive_ = false;
      failed_ = true;
      return;
    }
    if (chunked_) wbuf_ += "0\r\n\r\n";
  }

  // Writes wbuf_ then body_ in slices, each with its own time-out: the limit
  // is on a client that stops reading, not on a large answer to a slow line.
  void write() {
    static constexpr std::size_t kSlice = 256 * 1024;
    // A finished file's download goes in pieces of 64 KiB, read as they go.
    static constexpr std::size_t kFileSlice = 64 * 1024;
    const bool from_file = source_ && source_->reads_file();
    const std::size_t total = wbuf_.size() + body_.size();
    std::array<asio::const_buffer, 2>& bufs = slice_;
    std::size_t budget = std::min(from_file ? kFileSlice : kSlice, total - written_);
    std::size_t n = 0;
    if (written_ < wbuf_.size()) {
      const std::size_t take = std::min(budget, wbuf_.size() - written_);
      bufs[n++] = asio::buffer(wbuf_.data() + written_, take);
      budget -= take;
    }
    if (budget > 0) {
      const std::size_t from = written_ > wbuf_.size() ? written_ - wbuf_.size() : 0;
      bufs[n++] = asio::buffer(body_.data() + from, budget);
    }
    if (from_file) {
      // Held to its pace by check_download, on what the client took.
      stream_.expires_never();
    } else {
      const std::size_t slice = n == 2 ? bufs[0].size() + bufs[1].size() : bufs[0].size();
      stream_.expires_at(slice_deadline(answer_sent_ + slice));
    }
    asio::async_write(stream_, std::span(bufs.data(), n),
                      [self = shared_from_this()](beast::error_code ec, std::size_t sent) {
                        self->on_slice_written(ec, sent);
                      });
  }

  // When the slice that brings the answer to `bytes` sent must be done: at
  // the latest after idle_timeout, and for an answer held whole when it
  // keeps answer_min_rate on average after the grace (a trickle reader holds
  // it no longer than that, however often the slices come).
  std::chrono::steady_clock::time_point slice_deadline(std::uint64_t bytes) const {
    const auto now = std::chrono::steady_clock::now();
    const auto idle = now + ctx_->options().idle_timeout;
    const std::size_t rate = ctx_->options().answer_min_rate;
    if (rate == 0 || source_) return idle;
    const auto due =
        answer_started_ + ctx_->options().answer_rate_grace +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    return std::min(idle, due);
  }

  void on_slice_written(beast::error_code ec, std::size_t sent) {
    if (state_ == State::closed) return;
    written_ += sent;
    answer_sent_ += sent;
    if (!ec && written_ < wbuf_.size() + body_.size()) {
      write();
      return;
    }
    on_written(ec);
  }

  void on_written(beast::error_code ec) {
    if (state_ == State::closed) return;
    written_ = 0;
    wbuf_.clear();
    body_.clear();
    if (ec) {
      close_now();
      return;
    }
    if (source_ && !stream_done_) {
      pull_next();
      return;
    }
    finish_response();
  }

  void pull_next() {
    stream_.expires_never();
    if (source_->reads_file()) {
      // A read of the file cache: no handler thread to wait for.
      frame(source_->next());
      if (wbuf_.empty()) {
        finish_response();
      } else {
        write();
      }
      return;
    }
    ctx_->pool().post([self = shared_from_this(), source = source_] {
      std::optional<std::string> chunk = source->next();
      asio::post(self->stream_.get_executor(), [self, chunk = std::move(chunk)]() mutable {
        if (self->state_ == State::closed) return;
        self->frame(std::move(chunk));
        if (self->wbuf_.empty()) {
          self->finish_response();
        } else {
          self->write();
        }
      });
    });
  }

  void finish_response() {
    downloading_ = false;
    const bool failed = failed_;
    source_.reset();
    hold_.reset();
    stream_done_ = false;
    failed_ = false;
    if (failed) {
      close_now();
    } else if (keep_alive_ && !close_after_) {
      read_request();
    } else {
      close_gracefully();
    }
  }

  // An answer before the body was read (or while it was): the connection
  // closes after it, since the rest of the body is not read.
  void send_answer_and_close(Response r) {
    stop_watching();
    // Nothing more of the body is read or handled: its place is free now,
    // not after the linger below.
    body_slot_.reset();
    const int version =
        parser_ ? parser_->get().version() : (spool_parser_ ? spool_parser_->get().version() : 11);
    // What was read of the body goes with its count, and its file.
    direct_body_ = std::string();
    direct_ = false;
    parser_.reset();
    spool_parser_.reset();
    body_memory_.reset();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    ctx_->note_early_answer(r);
    Outgoing out = prepare(std::move(r), head_request_, version >= 11 ? 11 : 10,
                           /*keep_alive=*/false, /*stopping=*/true);
    std::string bytes = std::move(out.head);
    bytes += out.body;
    write_and_close(std::move(bytes));
  }

  void send_error_and_close(int status, std::string_view body) {
    write_and_close(error_head(status, body));
  }

  // Writes what is left to say, then closes (lingering for the client's
  // unread body).
  void write_and_close(std::string bytes) {
    state_ = State::writing;
    wbuf_ = std::move(bytes);
    stream_.expires_after(ctx_->options().idle_timeout);
    asio::async_write(stream_, asio::buffer(wbuf_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->state_ == State::closed) return;
                        if (ec) {
                          self->close_now();
                        } else {
                          self->linger_close();
                        }
                      });
  }

  // After an early answer the client may still be sending its body. Closing
  // with its bytes unread would reset the connection, and the reset can
  // destroy the answer in the client's queue before it is read (a client
  // blocked in sending never gets to it). So stop sending (the client reads
  // the answer, then the end), and read on, discarding, until the client
  // closes or linger_time or linger_bytes is reached (a client sending
  // forever is reset then, as before).
  void linger_close() {
    wbuf_ = std::string();
    if (close_after_ || ctx_->stopping()) {
      close_gracefully();
      return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    state_ = State::lingering;
    // Nothing in progress: under the connection cap it may make room.
    registration_.idle();
    linger_left_ = ctx_->options().linger_bytes;
    linger_until_ = std::chrono::steady_clock::now() + ctx_->options().linger_time;
    discard_ = std::make_unique<std::array<char, kDiscardBytes>>();
    drain();
  }

  void drain() {
    stream_.expires_at(linger_until_);
    stream_.async_read_some(asio::buffer(*discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ != State::lingering) return;
                              // The time is looked at here too: a read that
                              // finds bytes waiting wins over a time-out
                              // already due, so a client sending without
                              // pause would never meet it.
                              if (ec || n > self->linger_left_ ||
                                  std::chrono::steady_clock::now() >= self->linger_until_) {
                                self->close_now();
                                return;
                              }
                              self->linger_left_ -= n;
                              self->drain();
                            });
  }

  void close_gracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close_now();
  }

  void close_now() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    downloading_ = false;
    // No one reads the answer of the request in progress now: it stops
    // where it can.
    if (auto request = current_.lock()) request->cancel();
    stop_watching();
    body_slot_.reset();
    direct_body_ = std::string();
    body_memory_.reset();
    hold_.reset();
    discard_.reset();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  std::shared_ptr<ServerContext> ctx_;
  std::mutex handoff_;  // see answer_directly
  beast::tcp_stream stream_;
  asio::steady_timer progress_timer_;  // the admitted body's windows
  beast::flat_buffer buffer_;
  Peer peer_;
  Registration registration_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // Takes over from parser_ after the head for a route whose body is spooled.
  std::optional<bhttp::request_parser<SpoolBody>> spool_parser_;
  // The body of the request being read when read past the parser (start_body).
  bool direct_ = false;
  std::string direct_body_;
  std::size_t direct_received_ = 0;
  State state_ = State::reading_head;
  std::size_t body_limit_ = 0;         // of the request being read
  std::shared_ptr<void> body_slot_;    // its place among the admitted bodies
  std::shared_ptr<void> body_memory_;  // what its body in memory is counted against
  std::shared_ptr<BodyProgress> body_progress_;  // see follow_progress
  std::optional<Request> body_head_;   // see body_head
  // The progress of an admitted body (watch_progress).
  bool watching_ = false;
  bool too_slow_ = false;
  std::optional<std::uint64_t> body_length_;
  std::uint64_t body_received_ = 0;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t window_required_ = 0;
  std::chrono::steady_clock::time_point body_deadline_{};  // body_max_duration
  bool close_after_ = false;
  bool head_request_ = false;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool stream_done_ = false;
  bool failed_ = false;
  std::shared_ptr<BodySource> source_;
  std::shared_ptr<void> hold_;  // the answer being written's Response::hold
  // The request handed to the handlers last, while it lives.
  std::weak_ptr<Cancellation> current_;
  // When the answer being written began to go out, and how much of it has.
  std::chrono::steady_clock::time_point answer_started_{};
  std::uint64_t answer_sent_ = 0;
  // The download being watched (watch_download): the bytes its client had
  // taken when it last took a piece, and when that was.
  bool downloading_ = false;
  std::uint64_t download_mark_ = 0;
  std::chrono::steady_clock::time_point download_mark_time_{};
  std::string wbuf_;
  std::string body_;
  std::size_t written_ = 0;                    // of wbuf_ then body_, by write()
  std::array<asio::const_buffer, 2> slice_{};  // what write() has in flight
  // While lingering (linger_close): what may still be discarded, until when,
  // and where (only then allocated).
  static constexpr std::size_t kDiscardBytes = 16 * 1024;
  std::size_t linger_left_ = 0;
  std::chrono::steady_clock::time_point linger_until_{};
  std::unique_ptr<std::array<char, kDiscardBytes>> discard_;
};

}  // namespace

void start_http1(std::shared_ptr<ServerContext> ctx, tcp::socket socket, std::string initial,
                 Peer peer) {
  auto session = std::make_shared<Http1Session>(std::move(ctx), std::move(socket), std::move(peer));
  session->run(initial);
}

}  // namespace tallvane::http::detail
