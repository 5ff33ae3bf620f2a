// Answers a client never reads, through the real server program over HTTP/2
// (prior knowledge, cleartext): twenty connections of one session each keep
// 128 streams open asking the same bookings page of about 0.7 MB of JSON
// (GET /api/v1/transactions, per_page chosen for the size; the largest page
// when the route's own limit is smaller), having announced a stream window
// of 0 and never sending a WINDOW_UPDATE, so no byte of any answer's body can
// be sent. A stream the server ends is asked again and a connection it
// closes opened again, for the stall bound + 30 s; then the client waits for
// the streams still open. The client reads every frame the server sends
// (nghttp2's client side) and notes per stream how it ended: reset
// (RST_STREAM), refused by a GOAWAY, or cut by the connection's close. The
// server's resident memory (/proc/<pid>/status) is read every 100 ms and its
// peak from the kernel.
// The stall bound is the server's own (http::ServerOptions::download_stall,
// 30 s): the program has no setting for it, so the run lasts that long.
// Goals: the server's memory under idle + 512 MiB throughout; every stream
// ended by the server within the stall bound + 15 s of its answer's head
// (of its request when no head came).
//   http2_unread_bench
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;
using UnreadClock = std::chrono::steady_clock;

constexpr const char* kPageCompany = "webwinkel";
constexpr int kPageBookings = 20000;
constexpr int kConnections = 20;
constexpr int kStreamsEach = 128;
constexpr std::size_t kPageBytes = 700 * 1000;
constexpr double kMemoryAllowanceMib = 512.0;
constexpr auto kEndMargin = std::chrono::seconds(15);

// One stream as the client saw it.
struct UnreadStream {
  UnreadClock::time_point sent{};
  UnreadClock::time_point ended{};
  UnreadClock::time_point head{};  // when the answer's head came
  bool was_sent = false;
  bool was_ended = false;
  int status = 0;   // the answer's :status, 0 when no head came
  std::string how;  // "reset", "refused by GOAWAY", "closed with the connection", "completed"
};

// One connection that asks and never reads an answer's body.
class UnreadConnection {
 public:
  UnreadConnection(std::uint16_t port, const std::string& path, const std::string& token)
      : path_(path), token_(token), authority_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      closed_ = true;
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &UnreadConnection::on_send);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks,
                                                         &UnreadConnection::on_frame_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                         &UnreadConnection::on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &UnreadConnection::on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           &UnreadConnection::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  }
  ~UnreadConnection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  UnreadConnection(const UnreadConnection&) = delete;
  UnreadConnection& operator=(const UnreadConnection&) = delete;

  void ask(int streams) {
    if (closed_ || streams <= 0) return;
    auto header = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = ":method", get = "GET", scheme = ":scheme", http = "http",
                      authority = ":authority", path = ":path", session = "x-session-id";
    const nghttp2_nv nva[] = {header(method, get), header(scheme, http),
                              header(authority, authority_), header(path, path_),
                              header(session, token_)};
    for (int i = 0; i < streams; ++i) {
      const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva, 5, nullptr, nullptr);
      if (id > 0) streams_[id] = UnreadStream{};
    }
  }

  int fd() const { return fd_; }
  bool closed() const { return closed_; }
  bool wants_write() const { return !closed_ && nghttp2_session_want_write(session_) != 0; }

  // Sends what nghttp2 has queued and takes in what came; on end of input
  // every stream still open ended with the connection.
  void pump(bool readable) {
    if (closed_) return;
    if (readable) {
      char buffer[16384];
      for (;;) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
          if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                                       static_cast<std::size_t>(got)) < 0) {
            close_all("closed with the connection");
            return;
          }
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close_all(goaway_ ? "refused by GOAWAY" : "closed with the connection");
          return;
        }
        break;
      }
    }
    if (nghttp2_session_send(session_) != 0) close_all("closed with the connection");
  }

  // Ends the client's side (after the run): streams still open stay unended.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  const std::map<std::int32_t, UnreadStream>& streams() const { return streams_; }
  int open_streams() const {
    int open = 0;
    for (const auto& [id, s] : streams_) open += s.was_ended ? 0 : 1;
    return open;
  }
  std::size_t data_bytes() const { return data_bytes_; }

 private:
  void close_all(const char* how) {
    const auto now = UnreadClock::now();
    for (auto& [id, s] : streams_) {
      if (!s.was_ended) {
        s.was_ended = true;
        s.ended = now;
        s.how = how;
      }
    }
    hang_up();
  }

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* self) {
    auto& c = *static_cast<UnreadConnection*>(self);
    const ssize_t sent = ::send(c.fd_, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? NGHTTP2_ERR_WOULDBLOCK
                                                     : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return sent;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<UnreadConnection*>(self);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end()) {
        it->second.was_sent = true;
        it->second.sent = UnreadClock::now();
      }
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<UnreadConnection*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && it->second.how.empty()) it->second.how = "reset";
    }
    if (frame->hd.type == NGHTTP2_DATA) c.data_bytes_ += frame->hd.length;
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* self) {
    auto& c = *static_cast<UnreadConnection*>(self);
    if (frame->hd.type == NGHTTP2_HEADERS &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end()) {
        it->second.head = UnreadClock::now();
        it->second.status =
            std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
      }
    }
    return 0;
  }
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* self) {
    auto& c = *static_cast<UnreadConnection*>(self);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end() || it->second.was_ended) return 0;
    UnreadStream& s = it->second;
    s.was_ended = true;
    s.ended = UnreadClock::now();
    if (s.how.empty()) {
      s.how = error_code == NGHTTP2_NO_ERROR ? "completed"
              : c.goaway_                    ? "refused by GOAWAY"
                                             : "reset";
    }
    return 0;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  bool goaway_ = false;
  std::size_t data_bytes_ = 0;
  std::string path_;
  std::string token_;
  std::string authority_;
  std::map<std::int32_t, UnreadStream> streams_;
};

// The bookings page's size with `per_page` rows, through curl; 0 when it failed.
std::size_t page_bytes(std::uint16_t port, const std::string& token, int per_page,
                       const fs::path& dir) {
  namespace bench = tallvane::bench;
  const bench::CurlAnswer answer =
      bench::curl_api_call("GET",
                           "http://127.0.0.1:" + std::to_string(port) +
                               "/api/v1/transactions?company_id=" + kPageCompany +
                               "&per_page=" + std::to_string(per_page),
                           token, "", dir);
  if (answer.status != 200) {
    std::fprintf(stderr, "the bookings page answered %d: %s\n", answer.status,
                 answer.body.substr(0, 300).c_str());
    return 0;
  }
  return answer.body.size();
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  const std::optional<fs::path> program = bench::built_server_program("http2_unread_bench");
  if (!program) return 1;
  const fs::path& binary = *program;
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(
      tallvane::http::ServerOptions{}.download_stall);
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  const std::string token = bench_db->token;
  if (!bench::build_books_timed(
          *bench_db->db,
          [](storage::Connection& conn) {
            return bench::setup_exec(conn, "BEGIN IMMEDIATE") &&
                   bench::insert_wholesale_year(conn, kPageCompany, "Webwinkel Bench BV", 40) &&
                   bench::insert_wholesale_sales(conn, kPageCompany, kPageBookings, 500, 40) &&
                   bench::give_admin_every_key(conn, kPageCompany) &&
                   bench::setup_exec(conn, "COMMIT");
          },
          std::string(kPageCompany) + ": 20,000 bookings of three lines")) {
    return 1;
  }
  const fs::path db_file = dir / "tallvane.db";
  bench_db->db.reset();
  auto server = bench::start_server_process(binary, db_file);
  if (!server) return 1;
  const std::uint16_t port = server->port;

  // The page: rows enough for about 0.7 MB.
  const std::size_t hundred = page_bytes(port, token, 100, dir);
  if (hundred == 0) {
    bench::stop_server_process(*server);
    return 1;
  }
  const int per_page = std::max<int>(1, static_cast<int>(kPageBytes * 100 / hundred));
  const std::size_t bytes = page_bytes(port, token, per_page, dir);
  std::printf("bookings page of %d rows: %.2f MB of JSON\n", per_page,
              static_cast<double>(bytes) / 1e6);
  const std::string path = "/api/v1/transactions?company_id=" + std::string(kPageCompany) +
                           "&per_page=" + std::to_string(per_page);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = bench::process_memory(server->pid).resident_mib;
  const bool peak_reset = bench::reset_peak_memory(server->pid);
  std::printf(
      "server idle: %.0f MiB resident; stall bound %lld s (the server's own; the program "
      "has no setting for it)\n",
      idle, static_cast<long long>(stall.count()));

  std::atomic<bool> stop_sampling{false};
  std::atomic<double> sampled_peak{idle};
  std::thread sampler([&] {
    while (!stop_sampling.load()) {
      const double now = bench::process_memory(server->pid).resident_mib;
      if (now > sampled_peak.load()) sampled_peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Twenty connections kept open, each with 128 streams asked: a stream the
  // server ends is asked again, a connection it closes opened again, for
  // the stall bound + 30 s; then the streams still open are waited for.
  std::vector<std::unique_ptr<UnreadConnection>> connections;
  std::vector<UnreadConnection*> live;
  const auto started = UnreadClock::now();
  const auto asking_until = started + stall + std::chrono::seconds(30);
  const auto until = asking_until + stall + 2 * kEndMargin;
  for (;;) {
    const auto now = UnreadClock::now();
    std::erase_if(live, [](UnreadConnection* c) { return c->closed(); });
    if (now < asking_until) {
      while (live.size() < static_cast<std::size_t>(kConnections)) {
        connections.push_back(std::make_unique<UnreadConnection>(port, path, token));
        live.push_back(connections.back().get());
      }
      for (UnreadConnection* c : live) c->ask(kStreamsEach - c->open_streams());
    } else if (now > until) {
      break;
    }
    bool open = false;
    for (UnreadConnection* c : live) open = open || c->open_streams() > 0;
    if (!open && now >= asking_until) break;
    std::vector<pollfd> fds;
    for (UnreadConnection* c : live) {
      fds.push_back(
          pollfd{c->fd(), static_cast<short>(POLLIN | (c->wants_write() ? POLLOUT : 0)), 0});
    }
    if (fds.empty()) continue;
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      live[i]->pump((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    }
  }
  const double run_seconds = std::chrono::duration<double>(UnreadClock::now() - started).count();
  for (const auto& c : connections) c->hang_up();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop_sampling = true;
  sampler.join();
  const bench::ProcessMemory at_end = bench::process_memory(server->pid);
  const double peak = std::max(sampled_peak.load(), peak_reset ? at_end.peak_mib : 0.0);

  std::map<std::string, int> how;
  std::map<int, int> statuses;
  int unended = 0;
  int late = 0;
  double slowest = 0;
  double slowest_from_request = 0;
  std::vector<double> took;
  std::size_t data = 0;
  for (const auto& c : connections) {
    data += c->data_bytes();
    for (const auto& [id, s] : c->streams()) {
      ++statuses[s.status];
      if (!s.was_ended) {
        ++unended;
        continue;
      }
      ++how[s.how];
      // From the answer's head, when the server began one, else from the
      // request (one nghttp2 still held back for the server's stream limit:
      // from the start): an answer that is not read is ended within the
      // stall bound of its making.
      const auto from = s.status != 0 ? s.head : s.was_sent ? s.sent : started;
      const double seconds = std::chrono::duration<double>(s.ended - from).count();
      took.push_back(seconds);
      slowest = std::max(slowest, seconds);
      const double asked =
          std::chrono::duration<double>(s.ended - (s.was_sent ? s.sent : started)).count();
      slowest_from_request = std::max(slowest_from_request, asked);
      if (seconds > static_cast<double>((stall + kEndMargin).count())) ++late;
    }
  }
  std::sort(took.begin(), took.end());
  std::string ends;
  for (const auto& [h, n] : how) ends += (ends.empty() ? "" : ", ") + std::to_string(n) + " " + h;
  std::string heads;
  for (const auto& [s, n] : statuses) {
    heads += (heads.empty() ? "" : ", ") + std::to_string(n) + " x " +
             (s == 0 ? std::string("no head") : std::to_string(s));
  }
  std::printf(
      "%d connections x %d streams of one session, asked again as they ended for %lld "
      "s (%zu connections, %zu streams in all): answer heads %s\n",
      kConnections, kStreamsEach,
      static_cast<long long>((stall + std::chrono::seconds(30)).count()), connections.size(),
      took.size() + static_cast<std::size_t>(unended), heads.c_str());
  std::printf(
      "ended: %s; %d not ended in %.0f s; from the answer's head (else the request) to the end "
      "median %.1f s, slowest %.1f s; from the request slowest %.1f s; %zu body bytes came "
      "(window 0)\n",
      ends.empty() ? "none" : ends.c_str(), unended, run_seconds,
      took.empty() ? 0.0 : took[took.size() / 2], slowest, slowest_from_request, data);
  std::printf(
      "server memory: idle %.0f MiB, peak %.0f MiB (+%.0f; sampled every 100 ms%s), 10 s "
      "after the client hung up %.0f MiB (+%.0f)\n",
      idle, peak, peak - idle, peak_reset ? ", and the kernel's peak since the run began" : "",
      at_end.resident_mib, at_end.resident_mib - idle);

  bench::goal_at_most("server memory with 20 x 128 unread HTTP/2 answers, over idle", peak - idle,
                      kMemoryAllowanceMib, 0, " MiB", true);
  const long long bound = static_cast<long long>((stall + kEndMargin).count());
  bench::report_goal(
      "unread HTTP/2 streams ended by the server within the stall bound + 15 s of their answer",
      "0 not ended within " + std::to_string(bound) + " s",
      std::to_string(unended + late) + " not ended within " + std::to_string(bound) + " s",
      unended == 0 && late == 0);

  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
