#include "test_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <nghttp2/nghttp2.h>

#include "http_client/headers.hpp"

namespace tallvane::http::testing {

namespace {

constexpr int kTimeoutMs = 10000;

int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for input; false on time-out.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

bool RawClient::fill() {
  if (eof_ || fd_ < 0) return false;
  if (!wait_readable(fd_)) return false;
  std::array<char, 16384> tmp{};
  const ssize_t n = ::recv(fd_, tmp.data(), tmp.size(), 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp.data(), static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::read_line() {
  for (;;) {
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<ClientResponse> RawClient::read_response(bool head_request) {
  ClientResponse r;
  std::optional<std::string> status_line = read_line();
  if (!status_line || status_line->size() < 12) return std::nullopt;
  r.status = std::stoi(status_line->substr(9, 3));
  for (;;) {
    std::optional<std::string> line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  if (r.status < 200) {
    r.complete = true;  // interim answer: no body
    return r;
  }
  if (head_request || r.status == 204 || r.status == 304) {
    r.complete = true;
    return r;
  }
  if (auto te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    for (;;) {
      std::optional<std::string> size_line = read_line();
      if (!size_line) return r;
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      while (buf_.size() < size + 2) {
        if (!fill()) return r;
      }
      r.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
      if (size == 0) {
        r.complete = true;
        return r;
      }
    }
  }
  if (auto cl = r.header("content-length")) {
    const std::size_t size = std::stoul(*cl);
    while (buf_.size() < size) {
      if (!fill()) break;
    }
    const std::size_t take = std::min(size, buf_.size());
    r.body = buf_.substr(0, take);
    buf_.erase(0, take);
    r.complete = take == size;
    return r;
  }
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  r.complete = true;
  return r;
}

bool RawClient::peer_closed() {
  if (!buf_.empty()) return false;
  while (fill()) {
    if (!buf_.empty()) return false;
  }
  return eof_;
}

namespace {

struct H2Stream {
  H2Result result;
  std::string upload;
  std::size_t upload_offset = 0;
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> bytes_per_second;
  std::chrono::steady_clock::time_point started{};
  bool deferred = false;  // waits for its pace to allow more
  bool closed = false;
};

struct H2State {
  std::map<std::int32_t, H2Stream> streams;
  std::size_t open = 0;
};

// The bytes of a paced stream's body due by now.
std::size_t paced_due(const H2Stream& st) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - st.started)
                           .count();
  return static_cast<std::size_t>(static_cast<std::uint64_t>(*st.bytes_per_second) *
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) /
                                  1000);
}

ssize_t upload_read(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                    uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& st = static_cast<H2State*>(user_data)->streams[stream_id];
  std::size_t end = st.upload.size();
  if (st.stall_after) {
    if (st.upload_offset >= *st.stall_after) return NGHTTP2_ERR_DEFERRED;
    end = std::min(end, *st.stall_after);
  }
  if (st.bytes_per_second) {
    end = std::min(end, paced_due(st));
    if (st.upload_offset >= end) {
      st.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  const std::size_t n = std::min(length, end - st.upload_offset);
  std::memcpy(buf, st.upload.data() + st.upload_offset, n);
  st.upload_offset += n;
  if (st.upload_offset == st.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  auto& st = static_cast<H2State*>(user_data)->streams[frame->hd.stream_id];
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    st.result.response.status = std::stoi(v);
  } else {
    st.result.response.headers.emplace_back(n, v);
  }
  return 0;
}

int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
            void* user_data) {
  static_cast<H2State*>(user_data)->streams[stream_id].result.response.body.append(
      reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    static_cast<H2State*>(user_data)->streams[frame->hd.stream_id].result.response.complete = true;
  }
  return 0;
}

int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  auto* state = static_cast<H2State*>(user_data);
  auto& st = state->streams[stream_id];
  if (!st.closed) {
    st.closed = true;
    st.result.reset_code = error_code;
    st.result.closed_at = std::chrono::steady_clock::now();
    --state->open;
  }
  return 0;
}

}  // namespace

std::vector<H2Result> h2_exchange(std::uint16_t port, const std::vector<H2Request>& requests) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::unique_ptr<int, void (*)(int*)> fd_guard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
  H2State state;
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new(&raw, cbs, &state);
  nghttp2_session_callbacks_del(cbs);
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session(raw, nghttp2_session_del);
  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::int32_t> ids;
  const std::string scheme = "http";
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  for (const H2Request& req : requests) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", req.method},
                                                               {":scheme", scheme},
                                                               {":authority", authority},
                                                               {":path", req.path}};
    for (const auto& h : req.headers) fields.push_back(h);
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()),
                               reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = upload_read;
    const std::int32_t id = nghttp2_submit_request(session.get(), nullptr, nva.data(), nva.size(),
                                                   req.body ? &provider : nullptr, nullptr);
    if (id < 0) return {};
    state.streams[id].upload = req.body.value_or("");
    state.streams[id].stall_after = req.stall_after;
    state.streams[id].bytes_per_second = req.bytes_per_second;
    state.streams[id].started = std::chrono::steady_clock::now();
    ++state.open;
    ids.push_back(id);
  }

  while (state.open > 0) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session.get(), &data);
      if (n < 0) return {};
      if (n == 0) break;
      if (!send_all(fd, std::string_view(reinterpret_cast<const char*>(data),
                                         static_cast<std::size_t>(n)))) {
        return {};
      }
    }
    if (state.open == 0) break;
    // A paced body waits for its next bytes: look again shortly.
    bool pacing = false;
    for (auto& [sid, st] : state.streams) pacing = pacing || (st.deferred && !st.closed);
    if (pacing) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        for (auto& [sid, st] : state.streams) {
          if (!st.deferred || st.closed || paced_due(st) <= st.upload_offset) continue;
          st.deferred = false;
          nghttp2_session_resume_data(session.get(), sid);
        }
        continue;
      }
    } else if (!wait_readable(fd)) {
      return {};
    }
    std::array<uint8_t, 16384> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
      return {};
    }
  }
  std::vector<H2Result> out;
  for (std::int32_t id : ids) out.push_back(state.streams[id].result);
  return out;
}

namespace {

void put_frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                    std::uint32_t stream) {
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((stream >> shift) & 0xff));
  }
}

std::uint32_t read_be32(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

RapidResetResult rapid_reset(std::uint16_t port, const std::string& path, std::size_t pairs,
                             std::size_t then) {
  RapidResetResult result;
  const int fd = connect_loopback(port);
  if (fd < 0) return result;
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  put_frame_head(out, 0, NGHTTP2_SETTINGS, 0, 0);
  std::string authority = "127.0.0.1:" + std::to_string(port);
  std::string p = path;
  std::string names[4] = {":method", ":scheme", ":authority", ":path"};
  std::string values[4] = {"GET", "http", authority, p};
  std::array<nghttp2_nv, 4> nva{};
  for (int i = 0; i < 4; ++i) {
    nva[i] = nghttp2_nv{reinterpret_cast<uint8_t*>(names[i].data()),
                        reinterpret_cast<uint8_t*>(values[i].data()), names[i].size(),
                        values[i].size(), NGHTTP2_NV_FLAG_NONE};
  }
  std::uint32_t stream = 1;
  for (std::size_t i = 0; i < pairs + then; ++i, stream += 2) {
    std::array<uint8_t, 512> block{};
    const ssize_t n = nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), nva.data(), 4);
    if (n < 0) break;
    put_frame_head(out, static_cast<std::size_t>(n), NGHTTP2_HEADERS,
                   NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream);
    out.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
    if (i < pairs) {
      put_frame_head(out, 4, NGHTTP2_RST_STREAM, 0, stream);
      for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((NGHTTP2_CANCEL >> shift) & 0xff));
      }
    }
  }
  nghttp2_hd_deflate_del(deflater);
  if (!send_all(fd, out)) {
    ::close(fd);
    return result;
  }
  // Frames back: a response head (HEADERS) per answered stream, or GOAWAY.
  std::string in;
  std::size_t at = 0;
  while (result.answered < then && !result.goaway_code) {
    while (in.size() - at >= 9) {
      const std::size_t length =
          (static_cast<std::size_t>(static_cast<unsigned char>(in[at])) << 16) |
          (static_cast<std::size_t>(static_cast<unsigned char>(in[at + 1])) << 8) |
          static_cast<std::size_t>(static_cast<unsigned char>(in[at + 2]));
      if (in.size() - at < 9 + length) break;
      const auto type = static_cast<std::uint8_t>(in[at + 3]);
      if (type == NGHTTP2_HEADERS) ++result.answered;
      if (type == NGHTTP2_GOAWAY && length >= 8) result.goaway_code = read_be32(in, at + 9 + 4);
      at += 9 + length;
    }
    if (result.answered >= then || result.goaway_code) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) break;
    std::array<char, 16 * 1024> buf{};
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) break;
    in.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return result;
}

namespace {

nghttp2_session* unread_session(void* p) { return static_cast<nghttp2_session*>(p); }

int unread_on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    static_cast<UnreadH2Connection*>(user_data)->note(
        {UnreadH2Connection::Event::Kind::head, frame->hd.stream_id, 0});
  }
  return 0;
}

int unread_on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len,
                   void* user_data) {
  static_cast<UnreadH2Connection*>(user_data)->note_data(len);
  return 0;
}

int unread_on_close(nghttp2_session*, int32_t stream_id, uint32_t code, void* user_data) {
  static_cast<UnreadH2Connection*>(user_data)->note(
      {UnreadH2Connection::Event::Kind::closed, stream_id, code});
  return 0;
}

}  // namespace

UnreadH2Connection::UnreadH2Connection(std::uint16_t port, int receive_buffer)
    : fd_(connect_loopback(port, receive_buffer)), port_(port) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, unread_on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, unread_on_close);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, unread_on_data);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new2(&raw, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  session_ = raw;
  const nghttp2_settings_entry closed_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, &closed_window, 1);
}

UnreadH2Connection::~UnreadH2Connection() {
  nghttp2_session_del(unread_session(session_));
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t UnreadH2Connection::get(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "GET"},
      {":scheme", "http"},
      {":authority", "127.0.0.1:" + std::to_string(port_)},
      {":path", path}};
  for (const auto& h : headers) fields.push_back(h);
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()),
                             reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  return nghttp2_submit_request(unread_session(session_), nullptr, nva.data(), nva.size(), nullptr,
                                nullptr);
}

void UnreadH2Connection::open_window(std::int32_t stream, std::int32_t bytes) {
  nghttp2_submit_window_update(unread_session(session_), NGHTTP2_FLAG_NONE, stream, bytes);
  nghttp2_submit_window_update(unread_session(session_), NGHTTP2_FLAG_NONE, 0, bytes);
}

void UnreadH2Connection::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(unread_session(session_), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

void UnreadH2Connection::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  if (fd_ < 0) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended_ && !done() && std::chrono::steady_clock::now() < until) {
    const uint8_t* data = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(unread_session(session_), &data)) > 0) {
      if (!send_all(fd_, std::string_view(reinterpret_cast<const char*>(data),
                                          static_cast<std::size_t>(n)))) {
        ended_ = true;
        return;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::array<uint8_t, 16 * 1024> buf{};
    const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0 || nghttp2_session_mem_recv(unread_session(session_), buf.data(),
                                             static_cast<std::size_t>(got)) < 0) {
      ended_ = true;
      return;
    }
  }
}

std::size_t UnreadH2Connection::count(Event::Kind kind) const {
  std::size_t n = 0;
  for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
  return n;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  out += payload;
  return out;
}

std::string h2_amplified_header_block(bool first) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string block(kH2GetRoot);
  if (first) {
    block += '\x40';  // literal with incremental indexing, new name
    block += '\x03';
    block += "x-a";
    // Length 4000 as a 7-bit prefixed integer: 127, then 3873 in 7-bit groups.
    block += '\x7f';
    block += static_cast<char>((3873 & 0x7f) | 0x80);
    block += static_cast<char>(3873 >> 7);
    block += std::string(4000, 'v');
  }
  block.append(kMaxFrame - block.size(), '\xbe');  // index 62: the first dynamic entry
  return block;
}

}  // namespace tallvane::http::testing
