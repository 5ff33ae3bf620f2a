/*
 * Serves files below a root folder for GET and HEAD. serve() turns the raw path into checked
 * segments with parse_file_path, resolves the result on disk, confirms that it still lies inside
 * the root, then opens it and takes size and time from the open descriptor. Conditional headers
 * are weighed before ranges, and the body leaves as a producer that owns the descriptor and reads
 * one chunk per call. Dates are handled as whole seconds since 1970. The service keeps no file
 * data between requests, so each request sees the folder as it is at that moment.
 */
#include "http/file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <variant>

#include "core/date.hpp"
#include "core/encoding.hpp"
#include "core/timestamp.hpp"
#include "http/mime_types.hpp"

namespace tallvane::http {

namespace {

namespace fs = std::filesystem;

// Shared by date parsing and formatting; the position plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday must stay first, because format_http_date rotates its weekday number to fit this order.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

std::optional<unsigned> month_index(std::string_view name) {
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return i + 1;
  }
  return std::nullopt;
}

// Has no overflow check: the callers pass at most four characters, so 9999 is the largest result.
std::optional<unsigned> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// "HH:MM:SS" as seconds of the day.
std::optional<std::int64_t> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = digits(text.substr(0, 2));
  const auto m = digits(text.substr(3, 2));
  const auto s = digits(text.substr(6, 2));
  // Second 60 is let in for leap seconds and counted as 59, so "23:59:60" gives 82800 + 3540 + 59
  // = 86399 and stays within its day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return static_cast<std::int64_t>(*h) * 3600 + *m * 60 + std::min(*s, 59u);
}

std::optional<std::int64_t> to_epoch(std::int64_t year, unsigned month, unsigned day,
                                     std::int64_t seconds_of_day) {
  // Checked while year is still 64 bits wide, before the cast to 32 bits.
  if (year < core::Date::kMinYear || year > core::Date::kMaxYear) return std::nullopt;
  const auto date = core::Date::from_ymd(static_cast<std::int32_t>(year), month, day);
  if (!date) return std::nullopt;
  // For 6 November 1994, 08:49:37, this is 9075 * 86400 + 31777 = 784111777.
  return date->days_since_epoch() * 86400 + seconds_of_day;
}

// ---- percent-decoding ----

std::optional<std::string> decode_path_segment(std::string_view raw) {
  // Decodes once only, so "%2541" becomes "%41" and not "A". A '+' is kept, as it stands for a
  // space only in form-encoded data, not in paths.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both hex digits must be there: in "a%4" the '%' sits at 1, and 1 + 2 reaches the size 3, so
    // the segment is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = core::hex_digit_value(raw[i + 1]);
    const int lo = core::hex_digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Keeps only the unreserved URI characters; a space becomes "%20", and a multi-byte UTF-8
// character gets one triplet per byte.
std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    // char may be signed, and a byte from 0x80 up would then give a negative index into kHex.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

// ---- byte ranges ----

struct NoRange {};
// The range covers no byte of the file; serve() answers 416.
struct Unsatisfiable {};
// choose_range builds this only with first <= last < size, so last - first + 1 is at least 1 and
// cannot wrap.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};
using RangeChoice = std::variant<NoRange, Unsatisfiable, ByteRange>;

// The whole text must be digits: from_chars takes no sign for an unsigned type, and leftovers as
// in "5x" or an overflow give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// One "bytes=" range against a file of `size` bytes. Malformed headers and
// several ranges are answered with the whole file (NoRange), as HTTP allows.
RangeChoice choose_range(std::string_view header, std::uint64_t size) {
  header = trim_ows(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !iequals(trim_ows(header.substr(0, eq)), "bytes")) {
    return NoRange{};
  }
  const std::string_view range_set = trim_ows(header.substr(eq + 1));
  if (range_set.find(',') != std::string_view::npos) return NoRange{};
  const auto dash = range_set.find('-');
  if (dash == std::string_view::npos) return NoRange{};
  const std::string_view a = trim_ows(range_set.substr(0, dash));
  const std::string_view b = trim_ows(range_set.substr(dash + 1));
  // The suffix form asks for the last n bytes: "-500" gives 500-999 of a 1000-byte file, and min
  // turns it into 0-199 for one of 200 bytes.
  if (a.empty()) {
    const auto suffix = parse_u64(b);
    if (!suffix) return NoRange{};
    // Also keeps size - 1 below from wrapping for an empty file.
    if (*suffix == 0 || size == 0) return Unsatisfiable{};
    const std::uint64_t n = std::min(*suffix, size);
    return ByteRange{size - n, size - 1};
  }
  const auto first = parse_u64(a);
  if (!first) return NoRange{};
  // Avoids the same wrap here; for an empty file the final test then refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto parsed = parse_u64(b);
    // A reversed range such as "9-5" is treated as malformed and ignored, not as unsatisfiable.
    if (!parsed || *parsed < *first) return NoRange{};
    last = std::min(*parsed, last);
  }
  // Follows the check of b, so bad syntax takes precedence over a start past the end. On 1000
  // bytes "1000-" is unsatisfiable, since the last offset is 999.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last};
}

// ---- file handles and streaming ----

class UniqueFd {
 public:
  // Takes ownership of fd; a negative value means there is nothing to close.
  explicit UniqueFd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then it might belong to another file.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Each call of the returned producer reads the next piece. pread takes its offset from the state,
// so the descriptor's own position plays no part. Copies of the producer share the state, which
// keeps the file open until the last of them is gone.
BodyProducer file_stream(std::shared_ptr<UniqueFd> fd, std::uint64_t offset, std::uint64_t length,
                         std::size_t chunk_size) {
  struct State {
    std::shared_ptr<UniqueFd> fd;
    std::uint64_t offset;
    std::uint64_t remaining;
    std::size_t chunk_size;
  };
  auto state = std::make_shared<State>(State{std::move(fd), offset, length, chunk_size});
  return [state]() -> std::optional<std::string> {
    if (state->remaining == 0) return std::nullopt;
    // A chunk_size of 0 would make pread return 0 and end the body at once, so the FileService
    // constructor replaces it.
    std::string chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(state->remaining, state->chunk_size)),
        '\0');
    ssize_t n = 0;
    do {
      n = ::pread(state->fd->get(), chunk.data(), chunk.size(), static_cast<off_t>(state->offset));
    } while (n < 0 && errno == EINTR);
    // A read error or a file cut short on disk ends the body early; the
    // server sees fewer bytes than announced and must drop the connection.
    if (n <= 0) {
      state->remaining = 0;
      return std::nullopt;
    }
    // A read may return less than asked, so only n bytes are counted and the next call continues
    // there. With full reads, 150000 bytes in chunks of 65536 come as 65536, 65536 and 18928.
    chunk.resize(static_cast<std::size_t>(n));
    state->offset += static_cast<std::uint64_t>(n);
    state->remaining -= static_cast<std::uint64_t>(n);
    return chunk;
  };
}

// Errors that a requested path can cause by itself lead to 404 in serve(); others, such as denied
// permission, lead to 500.
bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long ||
         ec == std::errc::invalid_argument;
}

// Compares whole components, so "/srv/static-old" does not count as inside "/srv/static", as it
// would with a text prefix. Both paths must be canonical, because a ".." further down in path
// would go unnoticed.
bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing empty element ("/srv/static/") matches anything below.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Malformed, hidden, absent and out-of-root paths share this answer, so the response does not tell
// them apart.
Response not_found_answer() { return Response::empty(404); }

Response server_error() { return Response::empty(500); }

}  // namespace

// Splits at '/' before decoding, so "%2F" cannot create a segment boundary. "/docs/guide%20one/"
// gives "docs" and "guide one" with trailing_slash set, while "/docs/a.html" clears it.
std::optional<FilePath> parse_file_path(std::string_view raw_path) {
  FilePath out;
  out.trailing_slash = true;  // "" and "/" name the root folder
  std::string_view rest = raw_path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    const bool last = slash == std::string_view::npos;

    auto segment = decode_path_segment(raw);
    if (!segment) return std::nullopt;
    // Tested after decoding, so "%2e%2e" is caught as well.
    if (*segment == "..") return std::nullopt;
    // The explicit length 4 keeps the NUL in the set; a NUL inside a name would cut the path short
    // in the system calls.
    if (segment->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
      return std::nullopt;
    }
    // Skipped segments leave trailing_slash as it is, so "/a/." names the folder a just as "/a/"
    // does.
    if (segment->empty() || *segment == ".") continue;
    // Dotfiles (".env", ".git/") hold configuration and secrets, never content.
    if (segment->front() == '.') return std::nullopt;
    out.segments.push_back(std::move(*segment));
    // Only a real name at the very end makes the path name a file.
    if (last) out.trailing_slash = false;
  }
  return out;
}

// Tells three layouts apart by length and separators, which also keeps the fixed offsets within
// the text. The weekday must be a known name but is not compared with the date.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text[4] == ' ' && text.substr(25) == " GMT") {
    if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) {
      return std::nullopt;
    }
    if (text[7] != ' ' || text[11] != ' ' || text[16] != ' ') return std::nullopt;
    const auto day = digits(text.substr(5, 2));
    const auto month = month_index(text.substr(8, 3));
    const auto year = digits(text.substr(12, 4));
    const auto tod = time_of_day(text.substr(17, 8));
    if (!day || !month || !year || !tod) return std::nullopt;
    return to_epoch(*year, *month, *day, *tod);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const auto comma = text.find(", "); comma != std::string_view::npos && comma >= 6 &&
                                          text.size() == comma + 24 && text.ends_with(" GMT")) {
    if (std::find(kLongDays.begin(), kLongDays.end(), text.substr(0, comma)) == kLongDays.end()) {
      return std::nullopt;
    }
    // The length test leaves exactly 22 characters here, so all offsets used below exist.
    const std::string_view d = text.substr(comma + 2);  // "06-Nov-94 08:49:37 GMT"
    if (d[2] != '-' || d[6] != '-' || d[9] != ' ') return std::nullopt;
    const auto day = digits(d.substr(0, 2));
    const auto month = month_index(d.substr(3, 3));
    const auto yy = digits(d.substr(7, 2));
    const auto tod = time_of_day(d.substr(10, 8));
    if (!day || !month || !yy || !tod) return std::nullopt;
    // Two-digit years turn at 70: 94 means 1994 and 69 means 2069.
    const std::int64_t year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return to_epoch(year, *month, *day, *tod);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) {
      return std::nullopt;
    }
    const auto month = month_index(text.substr(4, 3));
    // This layout pads a one-digit day with a space, which digits() would refuse.
    const std::string_view day_text = text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2);
    const auto day = digits(day_text);
    const auto tod = time_of_day(text.substr(11, 8));
    const auto year = digits(text.substr(20, 4));
    if (!day || !month || !year || !tod) return std::nullopt;
    return to_epoch(*year, *month, *day, *tod);
  }
  return std::nullopt;
}

std::string format_http_date(std::int64_t seconds) {
  // File times lie well within the years a Timestamp covers; one outside is
  // written as the nearest end of that range.
  const core::Timestamp t = core::Timestamp::from_unix(seconds).value_or(
      seconds < 0 ? core::Timestamp::min() : core::Timestamp::max());
  const core::CivilTime c = t.to_civil();
  const std::size_t weekday = (c.date.weekday() + 1) % 7;  // kDays starts on Sunday
  char buf[64];
  // The names are copied into strings because %s needs a terminating zero, which a string_view
  // does not promise. With a four-digit year the text has 29 characters, the length that the first
  // branch of parse_http_date expects.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u GMT",
                std::string(kDays[weekday]).c_str(), c.date.day(),
                std::string(kMonths[c.date.month() - 1]).c_str(), static_cast<int>(c.date.year()),
                c.hour, c.minute, c.second);
  return buf;
}

FileService::FileService(std::filesystem::path root, FileServiceOptions options)
    : root_(std::move(root)), options_(options) {
  if (options_.chunk_size == 0) options_.chunk_size = 64 * 1024;
}

// Captures a copy of the service, so the handler stays usable after this object is gone.
Handler FileService::handler() const {
  return [service = *this](Request& request) { return service.serve(request); };
}

// HEAD takes the same path as GET except that a range header is ignored, so it describes the whole
// file.
Response FileService::serve(const Request& request) const {
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
  }

  const auto file_path = parse_file_path(request.path);
  if (!file_path) return not_found_answer();

  // The root is looked up per request: it may appear after start-up, and a
  // missing folder is no error, only a 404.
  std::error_code ec;
  const fs::path root = fs::canonical(root_, ec);
  if (ec) return not_found_answer();

  fs::path candidate = root;
  for (const auto& segment : file_path->segments) candidate /= segment;
  if (file_path->trailing_slash) candidate /= "index.html";

  // canonical follows every link and needs the target to exist, so the check below sees the real
  // location and not the requested one.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return is_missing(ec) ? not_found_answer() : server_error();
  // Symbolic links may point anywhere; only what ends up inside the root is served.
  if (!is_within(root, resolved)) return not_found_answer();

  const fs::file_status status = fs::status(resolved, ec);
  if (ec) return is_missing(ec) ? not_found_answer() : server_error();
  if (fs::is_directory(status)) {
    // With a trailing slash the folder found is what "index.html" resolved to, and a redirect
    // would not help. A path without segments has no name for back() to return.
    if (file_path->trailing_slash || file_path->segments.empty()) return not_found_answer();
    // A relative location keeps whatever prefix the service is mounted under
    // and cannot point to another host; "./" keeps a ':' in the name from
    // reading as a scheme.
    Response r = Response::empty(307);
    // For "/docs/guide" this gives "./guide/", which the client resolves to "/docs/guide/", and
    // that request looks for index.html.
    std::string location = "./" + percent_encode_segment(file_path->segments.back()) + "/";
    if (!request.query.empty()) location += "?" + request.query;
    r.headers.set("location", location);
    return r;
  }
  if (!fs::is_regular_file(status)) return not_found_answer();

  // O_NONBLOCK: a special file swapped in after the check must not block the open.
  const int raw_fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  // The path was already resolved, so a link in its last place can only have appeared since;
  // O_NOFOLLOW then fails with ELOOP, answered as missing.
  if (raw_fd < 0) {
    return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? not_found_answer() : server_error();
  }
  auto fd = std::make_shared<UniqueFd>(raw_fd);
  // Asks the descriptor and not the path, so type, size and time belong to the file being streamed
  // even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return server_error();
  if (!S_ISREG(st.st_mode)) return not_found_answer();

  const auto size = static_cast<std::uint64_t>(st.st_size);
  // HTTP dates carry whole seconds; keeping the fraction would make a file look newer than the
  // date the client was given for it.
  const std::int64_t modified = st.st_mtim.tv_sec;
  const std::string last_modified = format_http_date(modified);

  // Conditional requests (no entity tags are issued, so only "*" can match one).
  if (auto ius = request.header("if-unmodified-since"); ius && !request.headers.has("if-match")) {
    // An unreadable date is ignored, and a file changed in the very second named still passes.
    if (auto date = parse_http_date(*ius); date && modified > *date) {
      return Response::empty(412);
    }
  }
  auto not_modified = [&] {
    Response r = Response::empty(304);
    r.headers.set("last-modified", last_modified);
    return r;
  };
  // The mere presence of if-none-match, matching or not, keeps if-modified-since from being looked
  // at.
  if (auto inm = request.header("if-none-match")) {
    if (trim_ows(*inm) == "*") return not_modified();
  } else if (auto ims = request.header("if-modified-since")) {
    const auto date = parse_http_date(*ims);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A date in the future says nothing about our copy; ignore it.
    if (date && *date <= now && modified <= *date) return not_modified();
  }

  Response r;
  r.status = 200;
  // The type follows the requested name, not the target of a link: "latest.html" pointing to
  // "v2.txt" is typed by "latest.html".
  const std::string name =
      file_path->trailing_slash ? std::string("index.html") : file_path->segments.back();
  r.headers.set("content-type", mime_type_for_path(name));
  r.headers.set("last-modified", last_modified);
  r.headers.set("accept-ranges", "bytes");

  std::uint64_t offset = 0;
  std::uint64_t length = size;
  if (auto range = request.header("range"); range && !head) {
    bool honour = true;
    if (auto if_range = request.header("if-range")) {
      // Only a date equal to our last-modified keeps the range valid.
      const auto date = parse_http_date(*if_range);
      // An entity tag does not parse as a date, so the range is then dropped and the whole file
      // sent with 200.
      honour = date && *date == modified;
    }
    if (honour) {
      const RangeChoice choice = choose_range(*range, size);
      if (std::holds_alternative<Unsatisfiable>(choice)) {
        Response u = Response::empty(416);
        u.headers.set("content-range", "bytes */" + std::to_string(size));
        u.headers.set("accept-ranges", "bytes");
        u.headers.set("last-modified", last_modified);
        return u;
      }
      // NoRange matches neither branch and leaves the 200 answer with the whole file in place.
      if (const auto* br = std::get_if<ByteRange>(&choice)) {
        r.status = 206;
        offset = br->first;
        // last is inclusive, so "bytes=0-99" gives a length of 100 and, for 1000 bytes, "bytes
        // 0-99/1000".
        length = br->last - br->first + 1;
        r.headers.set("content-range", "bytes " + std::to_string(br->first) + "-" +
                                           std::to_string(br->last) + "/" + std::to_string(size));
      }
    }
  }

  // An empty file gets no stream, and fd closes on return. Otherwise the producer takes over the
  // descriptor, and stream_length gives the compression layer a size to compare with min_size.
  if (length > 0) {
    r.stream = file_stream(std::move(fd), offset, length, options_.chunk_size);
    r.stream_length = length;
  }
  return r;
}

}  // namespace tallvane::http
