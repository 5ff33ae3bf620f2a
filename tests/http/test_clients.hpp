// Small blocking clients for the server tests: a raw-socket HTTP/1.1 client
// that sends exactly the bytes a test writes, and an HTTP/2 client (prior
// knowledge) on nghttp2 that runs several streams on one connection.
// Each object is used by one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallvane::http::testing {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the whole body arrived as framed

  std::optional<std::string> header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1; reads time out after 10 s so a broken
// server fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads one response (framed by content-length, chunked encoding or the end
  // of the connection); nullopt when the connection ends before a status line.
  std::optional<ClientResponse> read_response(bool head_request = false);
  // True when the server closed the connection (EOF or reset) with nothing
  // more to read.
  bool peer_closed();

 private:
  bool fill();
  std::optional<std::string> read_line();

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body = std::nullopt;
  // Send only this many bytes of the body, then nothing more (a stalled upload).
  std::optional<std::size_t> stall_after = std::nullopt;
  // Send the body at this many bytes a second from the stream's start (a
  // slow uplink), else as fast as the windows allow.
  std::optional<std::size_t> bytes_per_second = std::nullopt;
};

struct H2Result {
  ClientResponse response;
  std::uint32_t reset_code = 0;  // RST_STREAM error code, 0 when closed normally
  std::chrono::steady_clock::time_point closed_at{};  // when the stream closed
};

// Sends all requests at once on one HTTP/2 connection and waits until every
// stream has closed. Empty when the connection failed.
std::vector<H2Result> h2_exchange(std::uint16_t port, const std::vector<H2Request>& requests);

// What a rapid-reset flood heard back (rapid_reset).
struct RapidResetResult {
  std::optional<std::uint32_t> goaway_code;  // the GOAWAY's error code, if one came
  std::size_t answered = 0;                  // streams the server sent a response head on
};

// Writes at once, on one new HTTP/2 connection, `pairs` requests for GET
// `path` each followed by RST_STREAM CANCEL, then `then` requests left
// open; reads until the server has answered those or sent GOAWAY, or its
// connection ends (or nothing comes for 10 s).
RapidResetResult rapid_reset(std::uint16_t port, const std::string& path, std::size_t pairs,
                             std::size_t then);

// An HTTP/2 connection whose client never opens a stream's window: the
// server may send each answer's head, but none of its body. With
// `receive_buffer` its socket's receive buffer is that small, so that what
// it has not read yet waits in the server's send queue.
class UnreadH2Connection {
 public:
  struct Event {
    enum class Kind { head, closed } kind;
    std::int32_t stream = 0;
    std::uint32_t code = 0;  // closed: the RST_STREAM code, 0 when ended normally
  };

  explicit UnreadH2Connection(std::uint16_t port, int receive_buffer = 0);
  ~UnreadH2Connection();
  UnreadH2Connection(const UnreadH2Connection&) = delete;
  UnreadH2Connection& operator=(const UnreadH2Connection&) = delete;

  // Asks GET `path` with `headers` on a new stream; its id, or -1.
  std::int32_t get(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Resets a stream (RST_STREAM CANCEL), sent with the next pump.
  void reset(std::int32_t stream);
  // Lets the server send `bytes` more of a stream's answer (WINDOW_UPDATE
  // of the stream and of the connection), sent with the next pump.
  void open_window(std::int32_t stream, std::int32_t bytes);
  // DATA bytes received in all.
  std::uint64_t data_received() const { return data_received_; }
  void note_data(std::size_t n) { data_received_ += n; }
  // Exchanges frames until `done` holds, the server ends the connection or
  // `limit` passes.
  void pump_until(const std::function<bool()>& done, std::chrono::seconds limit);
  const std::vector<Event>& events() const { return events_; }
  std::size_t count(Event::Kind kind) const;
  // Whether the server closed the connection.
  bool ended() const { return ended_; }
  // What the session's callbacks saw.
  void note(Event e) { events_.push_back(e); }

 private:
  int fd_ = -1;
  void* session_ = nullptr;  // nghttp2_session
  std::uint16_t port_ = 0;
  std::vector<Event> events_;
  bool ended_ = false;
  std::uint64_t data_received_ = 0;
};

// Raw HTTP/2 frames, written by hand as an attacker would: the client
// preface, one frame, and GET / as a header block (":method GET",
// ":scheme http", ":path /" from the static table, ":authority x").
inline constexpr std::string_view kH2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload);
inline constexpr std::string_view kH2GetRoot = "\x82\x86\x84\x01\x01x";
// A 16 KiB header block of GET / that names the first dynamic-table entry
// until it is full; the `first` one adds that entry (a 4,000-byte value)
// before. Each decodes to some 60 MB of header fields.
std::string h2_amplified_header_block(bool first);

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace tallvane::http::testing
