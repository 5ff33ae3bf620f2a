// What the mailbox intake costs: 500 unseen mails, each with a ~200 KiB PDF,
// in a real local Dovecot (TLS on loopback). In the same run, side by side:
//   - raw:  one TLS connection that sends `UID FETCH 1:* BODY.PEEK[]` and
//           reads every literal, the least any client must do;
//   - poll: poll_mailbox for one company: fetch, parse each mail, store each
//           with its attachment in its own transaction, then mark the stored
//           UIDs seen.
// Each round first marks every mail unseen again and empties the intake
// tables. Prints the best time of each over the rounds and their ratio.
// Goal: the poll within 2.5x of the raw fetch. Needs root (Dovecot hands the
// maildir to the user "mail"); without it the program says so and ends.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "mailbox/imap_client.hpp"
#include "mailbox/mailbox_poll.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "support/dovecot_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr int kMails = 500;
// Size of the finished PDF before base64, which adds about a third in the mail.
constexpr std::size_t kPdfBytes = 200 * 1024;
constexpr int kRounds = 3;
constexpr double kGoal = 2.5;
constexpr const char* kCompany = "bench";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A PDF-looking file: the header, pseudo-random (incompressible) bytes, the trailer.
std::string bench_pdf(std::mt19937_64& random) {
  std::string pdf = "%PDF-1.4\n";
  // Leaves room for the trailer and hits kPdfBytes exactly: 9 header bytes, 25,598 values of 8
  // bytes and 7 trailer bytes make 204,800. Every PDF therefore has the same length, which the
  // stored-size check at the end of main relies on.
  while (pdf.size() + 8 < kPdfBytes) {
    const std::uint64_t v = random();
    pdf.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  pdf += "\n%%EOF\n";
  return pdf;
}

// Builds a multipart mail with a short text part and the PDF as attachment. The number n makes the
// sender, subject, Message-ID, boundary and file name differ per mail; n % 60 keeps the minutes in
// the Date header valid.
std::string bench_mail(int n, const std::string& pdf) {
  std::string mail = fmt::format(
      "From: Leverancier {0} <facturen@leverancier-{0}.test>\r\n"
      "To: ontvangst@bakkerij.test\r\n"
      "Subject: Factuur 2025-{0:04}\r\n"
      "Date: Tue, 01 Apr 2025 10:{1:02}:00 +0200\r\n"
      "Message-ID: <factuur-{0}@leverancier.test>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"grens-{0}\"\r\n"
      "\r\n"
      "--grens-{0}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Bijgaand onze factuur 2025-{0:04}.\r\n"
      "--grens-{0}\r\n"
      "Content-Type: application/pdf; name=\"factuur-{0}.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"factuur-{0}.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n",
      n, n % 60);
  const std::string encoded = core::base64_encode(core::as_bytes(pdf));
  // MIME limits base64 lines to 76 characters, so a PDF becomes 3,593 lines. append takes whatever
  // is left when fewer than 76 remain.
  for (std::size_t pos = 0; pos < encoded.size(); pos += 76) {
    mail.append(encoded, pos, 76);
    mail += "\r\n";
  }
  // The two dashes after the boundary mark the end of the last part.
  mail += fmt::format("--grens-{}--\r\n", n);
  return mail;
}

// The baseline client: one TLS connection, reading responses and skipping
// their literals, nothing more.
class RawImap {
 public:
  // Returns a session whose greeting has been read, or nullptr when any step fails. The object
  // sits in a unique_ptr from the start, so each early return lets the destructor release just
  // what had been created.
  static std::unique_ptr<RawImap> open(std::uint16_t port, const fs::path& ca_file) {
    auto raw = std::unique_ptr<RawImap>(new RawImap());
    raw->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(raw->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    raw->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(raw->ctx_, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(raw->ctx_, ca_file.c_str(), nullptr) != 1) return nullptr;
    // With SSL_VERIFY_PEER the handshake fails unless the certificate chains to the given CA file.
    // SSL_set1_host below also requires the name localhost in it, although the socket connects to
    // the loopback address.
    SSL_CTX_set_verify(raw->ctx_, SSL_VERIFY_PEER, nullptr);
    raw->ssl_ = SSL_new(raw->ctx_);
    SSL_set_tlsext_host_name(raw->ssl_, "localhost");
    SSL_set1_host(raw->ssl_, "localhost");
    SSL_set_fd(raw->ssl_, raw->fd_);
    if (SSL_connect(raw->ssl_) != 1) return nullptr;
    if (!raw->read_line()) return nullptr;  // greeting
    return raw;
  }
  // The descriptor is closed here because SSL_set_fd does not take ownership of it. It goes last,
  // after the SSL object that uses it.
  ~RawImap() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawImap(const RawImap&) = delete;
  RawImap& operator=(const RawImap&) = delete;

  // Runs one command to its tagged answer; counts the literals and their bytes.
  bool command(const std::string& text, std::size_t* literals = nullptr,
               std::size_t* literal_bytes = nullptr, std::vector<std::string>* untagged = nullptr) {
    // Tags count up as R1, R2 and so on. The comparison below includes the space after the tag, so
    // R1 does not match a line starting with R10.
    const std::string tag = fmt::format("R{}", ++tag_);
    const std::string line = tag + " " + text + "\r\n";
    if (SSL_write(ssl_, line.data(), static_cast<int>(line.size())) <= 0) return false;
    for (;;) {
      auto got = read_line();
      if (!got) return false;
      // Only OK counts as success; NO and BAD give false. For "R3 OK done" the comparison starts
      // at index 3, right after the tag and its space.
      if (got->starts_with(tag + " ")) return got->compare(tag.size() + 1, 2, "OK") == 0;
      // Keeps the text up to the first literal; what follows a literal in the same response is
      // read but not stored.
      if (untagged != nullptr) untagged->push_back(*got);
      // "... {123}" announces a literal of 123 bytes, followed by more of the line.
      while (!got->empty() && got->back() == '}') {
        const std::size_t open = got->rfind('{');
        if (open == std::string::npos) break;
        // For "* 1 FETCH (BODY[] {280900}" this reads 280900, as stoull stops at the closing
        // brace. The next read_line then returns the rest of the response, usually just a closing
        // parenthesis, and the inner loop ends.
        const std::size_t size = std::stoull(got->substr(open + 1));
        // Literals must be passed over by byte count, not line by line: a mail contains line
        // breaks of its own and could contain text that looks like a tagged answer.
        if (!skip(size)) return false;
        // The counters are added to, never cleared, so the caller starts them at zero.
        if (literals != nullptr) ++*literals;
        if (literal_bytes != nullptr) *literal_bytes += size;
        got = read_line();
        if (!got) return false;
      }
    }
  }

 private:
  RawImap() = default;
  // Reads once from the connection and appends to the buffer, first dropping the contents when all
  // of it has been consumed. Returns false when the connection is closed or fails.
  bool fill() {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    char chunk[65536];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Returns the next line without its CRLF, or nullopt when the connection ends first. Each search
  // starts again at the first unread byte, so a CR at the end of one read and the LF at the start
  // of the next are still found together.
  std::optional<std::string> read_line() {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      // Drops the consumed bytes before reading more, so the buffer holds only the unfinished
      // line.
      buffer_.erase(0, pos_);
      pos_ = 0;
      if (!fill()) return std::nullopt;
    }
  }
  // Consumes size bytes, first from what read_line left in the buffer and then read by read. fill
  // clears a used-up buffer, so a large mail is never held in memory as a whole.
  bool skip(std::size_t size) {
    while (size > 0) {
      if (pos_ == buffer_.size() && !fill()) return false;
      const std::size_t take = std::min(size, buffer_.size() - pos_);
      pos_ += take;
      size -= take;
    }
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  // Index of the first unread byte in buffer_; it never exceeds the buffer's size, and equal to it
  // means nothing is left to read.
  std::size_t pos_ = 0;
  unsigned tag_ = 0;
};

std::unique_ptr<RawImap> raw_session(const testing::DovecotServer& server) {
  auto raw = RawImap::open(server.port(), server.ca_file());
  if (!raw) return nullptr;
  std::string quoted = "\"";
  for (const char c : std::string(testing::DovecotServer::kPassword)) {
    // An IMAP quoted string needs a backslash before a double quote or a backslash, so a"b is sent
    // as "a\"b". The user name goes out unquoted and must therefore be a plain atom.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  if (!raw->command(fmt::format("LOGIN {} {}", testing::DovecotServer::kUser, quoted))) {
    return nullptr;
  }
  // SELECT opens the folder for writing, which mark_all_unseen needs; EXAMINE would open it
  // read-only.
  if (!raw->command("SELECT INBOX")) return nullptr;
  return raw;
}

struct RawFetch {
  double seconds = 0;
  std::size_t mails = 0;
  std::size_t bytes = 0;
};

std::optional<RawFetch> raw_fetch(const testing::DovecotServer& server) {
  RawFetch out;
  const auto start = std::chrono::steady_clock::now();
  auto raw = raw_session(server);
  if (!raw || !raw->command("UID FETCH 1:* BODY.PEEK[]", &out.mails, &out.bytes)) {
    return std::nullopt;
  }
  (void)raw->command("LOGOUT");
  out.seconds = seconds_since(start);
  return out;
}

bool mark_all_unseen(const testing::DovecotServer& server) {
  auto raw = raw_session(server);
  // Removes only \Seen and leaves other flags. The .SILENT form asks the server not to report the
  // new flags of every mail.
  return raw && raw->command("UID STORE 1:* -FLAGS.SILENT (\\Seen)") && raw->command("LOGOUT");
}

// UIDs the folder still holds unseen; nullopt when the search fails.
std::optional<std::size_t> count_unseen(const testing::DovecotServer& server) {
  auto raw = raw_session(server);
  std::vector<std::string> untagged;
  if (!raw || !raw->command("UID SEARCH UNSEEN", nullptr, nullptr, &untagged)) return std::nullopt;
  std::size_t count = 0;
  for (const std::string& line : untagged) {
    if (!line.starts_with("* SEARCH")) continue;
    // Every UID is preceded by one space, and SEARCH itself by another: "* SEARCH 3 7 9" has four
    // spaces and gives 3, while a bare "* SEARCH" gives 0.
    count += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) - 1;
  }
  return count;
}

bool sql(storage::Pool& pool, std::string_view text,
         const std::vector<storage::Value>& params = {}) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto done = (*conn)->execute(text, params);
  if (!done)
    std::fprintf(stderr, "%s: %s\n", std::string(text).c_str(), done.error().message.c_str());
  return done.has_value();
}

std::int64_t sql_count(storage::Pool& pool, std::string_view text) {
  auto conn = pool.acquire();
  if (!conn) return -1;
  auto row = (*conn)->query_one(text);
  // Two layers are tested: the query may fail, or succeed without a row. Both give -1, which no
  // COUNT can return, so the caller's comparison fails.
  return row && row->has_value() ? (*row)->int64(0) : -1;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("mailbox_bench: skipped (the local Dovecot needs root)\n");
    tallvane::bench::report_goal("poll / raw fetch", "<= " + tallvane::bench::goal_figure(kGoal, 2, "x"),
                                 "not measured: needs root", false);
    return tallvane::bench::goals_exit_status();
  }
  core::log::Options log_options;
  log_options.filter = *core::log::Filter::parse("warn");
  core::log::init(log_options);

  testing::DovecotServer server;
  // The fixed seed makes every run deliver the same bytes, while the generator carries on from
  // mail to mail so that each PDF differs.
  std::mt19937_64 random(20);
  std::size_t pdf_bytes = 0;
  for (int n = 1; n <= kMails; ++n) {
    const std::string pdf = bench_pdf(random);
    pdf_bytes = pdf.size();
    server.deliver(fmt::format("{}.factuur", n), bench_mail(n, pdf));
  }

  // On disk like the server's database (the tests' folders may be in memory).
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tallvane-mailbox-bench-{}", ::getpid());
  fs::create_directories(dir);
  // Removes the folder on every return from main, the failing ones included. It is declared before
  // the pool and so destroyed after it, when the database is closed.
  struct RemoveDir {
    fs::path path;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_dir{dir};
  storage::PoolOptions pool_options;
  pool_options.path = (dir / "tallvane.db").string();
  auto pool = storage::Pool::open(pool_options);
  if (!pool) {
    std::fprintf(stderr, "open: %s\n", pool.error().message.c_str());
    return 1;
  }
  storage::Pool& db = **pool;
  {
    // The block returns this connection to the pool before the settings are written through sql,
    // which acquires its own.
    auto conn = db.acquire();
    if (!conn || !storage::migrate(**conn) || !storage::ensure_company(**conn, kCompany, "Bench")) {
      std::fprintf(stderr, "database set-up failed\n");
      return 1;
    }
  }
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"mailbox_imap_host", "localhost"},
           {"mailbox_imap_port", std::to_string(server.port())},
           {"mailbox_imap_username", testing::DovecotServer::kUser}}) {
    if (!sql(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
             {std::string(kCompany), key, value})) {
      return 1;
    }
  }
  // Supplies the password directly and ignores its arguments, so none has to be stored among the
  // settings above.
  const mailbox::MailboxSecretReader password = [](storage::Pool&, std::string_view,
                                                   std::string_view) {
    return std::string(testing::DovecotServer::kPassword);
  };
  mailbox::ImapOptions options;
  options.test_ca_file = server.ca_file();

  // Dovecot builds its index on the first look at the folder: not timed.
  if (!raw_fetch(server)) {
    std::fprintf(stderr, "raw fetch failed: %s\n", server.log().c_str());
    return 1;
  }

  double best_raw = 1e9;
  double best_poll = 1e9;
  double best_fetch = 1e9;
  const auto config = mailbox::read_mailbox_config(db, kCompany, password);
  if (!config) {
    std::fprintf(stderr, "mailbox settings incomplete\n");
    return 1;
  }
  std::size_t raw_bytes = 0;
  // The order within a round matters. The raw fetch and fetch_unseen_mail leave the mails unseen,
  // while the poll marks them seen and fills the tables, so it comes last and the next round
  // starts with a reset.
  for (int round = 0; round < kRounds; ++round) {
    if (!mark_all_unseen(server) || !sql(db, "DELETE FROM mailbox_attachments") ||
        !sql(db, "DELETE FROM mailbox_messages")) {
      std::fprintf(stderr, "reset failed\n");
      return 1;
    }
    auto raw = raw_fetch(server);
    // The count is checked before the time is kept, so an incomplete fetch cannot become the best
    // time. The fetch and the poll below are tested the same way.
    if (!raw || raw->mails != kMails) {
      std::fprintf(stderr, "raw fetch failed\n");
      return 1;
    }
    raw_bytes = raw->bytes;
    best_raw = std::min(best_raw, raw->seconds);

    // The IMAP and MIME half of the poll alone: it stores and marks nothing.
    const auto fetch_start = std::chrono::steady_clock::now();
    auto fetched = mailbox::fetch_unseen_mail(*config, mailbox::MailFilterSet{}, options);
    const double fetch_seconds = seconds_since(fetch_start);
    if (!fetched || fetched->mails.size() != kMails) {
      std::fprintf(stderr, "fetch failed\n");
      return 1;
    }
    *fetched = mailbox::FetchedBatch{};  // frees the mails before the poll
    best_fetch = std::min(best_fetch, fetch_seconds);

    const auto start = std::chrono::steady_clock::now();
    auto polled = mailbox::poll_mailbox(db, kCompany, password, options);
    const double poll_seconds = seconds_since(start);
    if (!polled || (*polled)["saved"] != kMails) {
      std::fprintf(stderr, "poll failed: %s\n",
                   polled ? polled->dump().c_str() : polled.error().message.c_str());
      return 1;
    }
    best_poll = std::min(best_poll, poll_seconds);
    std::printf("round %d: raw %.3f s, fetch and parse %.3f s, poll %.3f s\n", round + 1,
                raw->seconds, fetch_seconds, poll_seconds);
  }
  // The last poll kept every mail with its whole PDF and marked every mail seen.
  const std::int64_t stored = sql_count(
      db,
      fmt::format("SELECT COUNT(*) FROM mailbox_attachments WHERE length(bytes) = {}", pdf_bytes));
  const auto unseen = count_unseen(server);
  // An empty optional is unequal to zero, so a failed search is rejected just like mails left
  // unseen. The tables were emptied at the start of the last round, so the stored count must be
  // exactly kMails.
  if (stored != kMails || unseen != std::size_t{0}) {
    std::fprintf(stderr, "poll check failed: %lld PDFs stored, %s unseen\n",
                 static_cast<long long>(stored),
                 unseen ? std::to_string(*unseen).c_str() : "unknown");
    return 1;
  }

  // The two best times may come from different rounds. A raw fetch of 0.40 s and a poll of 0.90 s
  // give 2.25, within the goal of 2.5.
  const double ratio = best_poll / best_raw;
  std::printf("mailbox_bench: %d mails, %.1f MiB on the wire\n", kMails,
              static_cast<double>(raw_bytes) / (1024.0 * 1024.0));
  std::printf("  raw UID FETCH 1:* BODY.PEEK[]: %.3f s (%.1f MiB/s)\n", best_raw,
              static_cast<double>(raw_bytes) / (1024.0 * 1024.0) / best_raw);
  std::printf("  fetch_unseen_mail (fetch and parse only): %.3f s\n", best_fetch);
  std::printf("  poll_mailbox (fetch, parse, store, mark seen): %.3f s\n", best_poll);
  tallvane::bench::goal_at_most("poll / raw fetch", ratio, kGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
