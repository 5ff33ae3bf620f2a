/*
 * Fetches unseen mail from one IMAP folder and marks mail as seen. Each public operation opens its
 * own session through `imap_connect`, which logs in and selects the folder, and every command then
 * goes through `ImapSession::run`, which feeds untagged responses to a handler until the tagged
 * answer arrives. `stream_unseen_mail` searches, drops the UIDs already known, fetches the rest in
 * batches and hands each mail that passes the filters to the caller. Fetching leaves mail unseen;
 * `mark_mail_seen` does the marking over a connection of its own, guarded by the UIDVALIDITY of
 * the fetch.
 */
#include "mailbox/imap_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "mailbox/imap_response.hpp"
#include "mailbox/imap_transport.hpp"
#include "mailbox/mime_read.hpp"

namespace tallvane::mailbox {

namespace {

// Travels as an error text from `fetch_peek` through `run` to `stream_unseen_mail`, which compares
// it to tell a wanted stop from a failure. No other failure may use exactly this text.
constexpr std::string_view kImapFetchStopped = "stopped";

MailboxError imap_failure(MailboxErrorKind kind, std::string detail) {
  return MailboxError{kind, std::move(detail)};
}

// "1,5,9": decimal UIDs, no spaces, no ranges.
std::string imap_uid_set(std::span<const std::uint32_t> uids) {
  // An empty span would give an empty set, which IMAP does not accept. The batch loops that call
  // this never pass one.
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(uid);
  }
  return set;
}

// The tagged answer's status: OK passes, NO and BAD become failure texts.
std::expected<void, std::string> imap_tagged_status(std::string_view rest) {
  // A status without text is allowed: for "OK" no space is found, the whole rest is the status and
  // the text is empty. "no Mailbox missing" becomes "no response: Mailbox missing".
  const std::size_t space = rest.find(' ');
  const std::string status = core::ascii_uppercase(rest.substr(0, space));
  const std::string_view text =
      space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (status == "OK") return {};
  if (status == "NO") return std::unexpected("no response: " + std::string(text));
  if (status == "BAD") return std::unexpected("bad response: " + std::string(text));
  return std::unexpected("parse: unknown status " + status);
}

std::optional<std::uint32_t> imap_uid_validity_of(std::string_view text) {
  constexpr std::string_view kCode = "[UIDVALIDITY ";
  const std::size_t at = text.find(kCode);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kCode.size();
  // For "* OK [UIDVALIDITY 42] ready" the digits between the code and the next "]" give 42. A code
  // without its closing bracket counts as absent.
  const std::size_t end = text.find(']', start);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_imap_uint32(text.substr(start, end - start));
}

ImapTransportSettings imap_transport_settings(const MailboxConfig& config,
                                              const ImapOptions& options) {
  return ImapTransportSettings{config.host, config.port, options.timeout, options.test_ca_file};
}

// A mail over the cap, from its first bytes: sender, subject and date of its
// header section, no attachments.
FetchedMail over_cap_mail(std::string_view head, std::uint32_t uid,
                          const core::Timestamp& fetched_at) {
  // The header section ends at the first blank line, looked for with CRLF first and then with bare
  // LF.
  std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) end = head.find("\n\n");
  // A header section longer than the cap: the lines read whole.
  if (end == std::string_view::npos) end = head.rfind('\n');
  // The half line after the last break is dropped, so a cut "Subject:" line is not read as a full
  // one. Without any break the headers are empty. The blank line added here closes the header
  // section for the parser.
  const std::string headers =
      std::string(head.substr(0, end == std::string_view::npos ? 0 : end)) + "\r\n\r\n";
  FetchedMail mail;
  if (auto read = read_mime_mail(headers)) {
    // Only headers were parsed, so whatever the parser makes of the missing body must not count as
    // an attachment.
    read->attachments.clear();
    mail = to_fetched_mail(std::move(*read), uid, fetched_at);
  } else {
    // Headers that cannot be read still give a mail with its UID and the time of the fetch, so it
    // does not vanish silently.
    mail.uid = uid;
    mail.received_at = fetched_at.to_rfc3339();
  }
  mail.over_size_cap = true;
  return mail;
}

// The filters judge a mail over the cap as one with an attachment: its size
// comes from what it carries, and its parts were never read.
bool over_cap_mail_passes_filters(const MailFilterSet& filters, const FetchedMail& mail) {
  // Works on a copy: the placeholder attachment is there for the filters alone and never reaches
  // the mail handed on.
  FetchedMail judged = mail;
  judged.attachments.push_back(FetchedAttachment{"attachment.pdf", "application/pdf", {}});
  return mail_passes_filters(filters, judged);
}

}  // namespace

std::string MailboxError::message() const {
  switch (kind) {
    case MailboxErrorKind::connection:
      return "IMAP connection failed: " + detail;
    case MailboxErrorKind::login:
      return "IMAP login failed: " + detail;
    case MailboxErrorKind::select:
      return "IMAP folder select failed: " + detail;
    case MailboxErrorKind::search:
      return "IMAP search failed: " + detail;
    case MailboxErrorKind::fetch:
      return "IMAP fetch failed: " + detail;
    case MailboxErrorKind::store:
      return "IMAP store failed: " + detail;
    case MailboxErrorKind::parse:
      return "Mail parse failed: " + detail;
  }
  // Reached only by a value outside the listed kinds, since each case above returns.
  return detail;
}

std::expected<std::string, std::string> imap_quote(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    // These bytes cannot stand in a quoted string: a line break would end the command early and
    // the rest of the value would be read as a new command. They are refused rather than dropped,
    // so a password is never silently changed. The error shows them escaped and stays on one line.
    if (c == '\r' || c == '\n' || c == '\0') {
      const char* shown = c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\0";
      return std::unexpected(fmt::format("validate: invalid character in input: '{}'", shown));
    }
    // Backslash and double quote are the two characters a quoted string escapes: a"b becomes
    // "a\"b" with its quotes.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// How one command's untagged responses are handled.
struct ImapSession::Exchange {
  // May take bytes out of the response: it is dropped after the call.
  std::function<std::expected<void, std::string>(ImapResponse&)> on_untagged;
};

ImapSession::ImapSession(std::unique_ptr<ImapTransport> transport, const ImapOptions& options)
    : transport_(std::move(transport)), options_(options) {}
// The moves and the destructor may have to delete the transport, which `unique_ptr` can do only
// where `ImapTransport` is a complete type, as it is here.
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

// Sends one command and reads until its tagged answer. Commands are strictly one at a time. After
// `logout`, or on a session that was moved from, there is no transport and the answer is
// "connection lost".
std::expected<void, std::string> ImapSession::run(const std::string& command, Exchange& exchange) {
  if (!transport_) return std::unexpected(std::string("connection lost"));
  // Each command gets a new tag, padded to four digits: 7 gives "A0007", 10000 gives "A10000". The
  // space included in the comparison below keeps "A1000" from matching "A10000".
  const std::string tag = fmt::format("A{:04}", next_tag_++);
  if (auto written = transport_->write_all(tag + " " + command + "\r\n"); !written) {
    return std::unexpected(written.error());
  }
  for (;;) {
    // The limit is one byte above the mail cap, the same size `fetch_peek` asks for, so the extra
    // byte that shows a mail to be too large still fits.
    auto response = read_imap_response(*transport_, options_.max_mail_bytes + 1);
    if (!response) return std::unexpected(response.error());
    const std::string& text = response->text;
    if (text.starts_with(tag + " "))
      return imap_tagged_status(std::string_view(text).substr(tag.size() + 1));
    if (text.starts_with("* ")) {
      if (exchange.on_untagged) {
        // A handler's error leaves the rest of the answer unread on the connection. The session
        // must not be used for another command then, because that command would meet these
        // leftovers.
        if (auto handled = exchange.on_untagged(*response); !handled) return handled;
      }
      continue;
    }
    if (text.starts_with("+")) continue;  // we send no literals; nothing to continue
    return std::unexpected("parse: unexpected response line");
  }
}

std::expected<std::vector<std::uint32_t>, std::string> ImapSession::search_unseen() {
  std::vector<std::uint32_t> uids;
  Exchange exchange{[&uids](ImapResponse& response) -> std::expected<void, std::string> {
    std::string_view text = response.text;
    // Other untagged responses, such as a new message count, may arrive during a search and are
    // passed over.
    if (text.size() < 8 || !core::equals_ignore_ascii_case(text.substr(0, 8), "* SEARCH")) {
      return {};
    }
    text.remove_prefix(8);
    while (!text.empty()) {
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      // When no space is left `find` gives npos, the largest value, so `min` picks the rest of the
      // text: the last number. For " 5 9" the loop takes 5, then 9.
      const std::size_t end = std::min(text.find(' '), text.size());
      // Leading spaces are gone by now, so zero means that the text is used up, for instance after
      // a trailing space.
      if (end == 0) break;
      const auto uid = parse_imap_uint32(text.substr(0, end));
      // One unreadable number fails the whole search; a shorter list would hide mail from the
      // caller.
      if (!uid) return std::unexpected("parse: bad UID in SEARCH");
      uids.push_back(*uid);
      text.remove_prefix(end);
    }
    return {};
  }};
  if (auto done = run("UID SEARCH UNSEEN", exchange); !done) return std::unexpected(done.error());
  // The numbers may come in any order, repeated or spread over several responses. Sorted and made
  // unique, 9, 5, 9 becomes 5, 9, so each mail is asked for once.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

std::expected<void, std::string> ImapSession::fetch_peek(std::span<const std::uint32_t> uids,
                                                         const MailVisitor& on_mail) {
  // A batch size of zero is taken as one, since `from` would otherwise never advance. Five UIDs
  // with a batch size of two go out as two, two and one.
  const std::size_t batch = std::max<std::size_t>(1, options_.fetch_batch_size);
  const std::size_t cap = options_.max_mail_bytes;
  for (std::size_t from = 0; from < uids.size(); from += batch) {
    const auto part = uids.subspan(from, std::min(batch, uids.size() - from));
    Exchange exchange{[&](ImapResponse& response) -> std::expected<void, std::string> {
      auto item = read_imap_fetch(response);
      if (!item) return std::unexpected(item.error());
      // A server may send FETCH data nobody asked for, such as a flag change. Without both a UID
      // and a body there is no mail to hand on.
      if (!*item || !(*item)->uid || !(*item)->body) return {};
      const ImapItem& body = *(*item)->body;
      bool go_on = true;
      if (body.kind == ImapItem::Kind::string) {
        go_on = on_mail(*(*item)->uid, body.text, true);
      } else {
        // `size` is the length the server announced. With a cap of 1000, a mail of 1000 bytes is
        // announced as 1000 and is whole; one of 5000 is sent as the 1001 bytes asked for and is
        // not.
        const std::size_t size = response.literal_sizes[body.literal_index];
        // Over the cap, or cut short by the response's own limit: never taken
        // for the whole mail. The response is dropped after this call: its
        // bytes move on, uncopied.
        const bool whole = size <= cap && response.literals[body.literal_index].size() >= size;
        go_on = on_mail(*(*item)->uid, std::move(response.literals[body.literal_index]), whole);
      }
      // An error is the only way a handler can leave `run` before the tagged answer, so the
      // visitor's stop is sent as one.
      if (!go_on) return std::unexpected(std::string(kImapFetchStopped));
      return {};
    }};
    // A partial fetch of one byte past the cap: a mail above the cap is seen to
    // be too large without downloading all of it.
    const std::string command =
        fmt::format("UID FETCH {} (UID BODY.PEEK[]<0.{}>)", imap_uid_set(part), cap + 1);
    // PEEK keeps the server from setting the seen flag, so a mail that is not stored afterwards
    // turns up again in the next search. When a later batch fails, the mails of earlier batches
    // have already been given to `on_mail`.
    if (auto done = run(command, exchange); !done) return done;
  }
  return {};
}

// Batches already stored stay marked when a later one fails. Setting the flag again does no harm,
// so the whole list can be sent once more.
std::expected<void, std::string> ImapSession::store_seen(std::span<const std::uint32_t> uids) {
  const std::size_t batch = std::max<std::size_t>(1, options_.fetch_batch_size);
  for (std::size_t from = 0; from < uids.size(); from += batch) {
    const auto part = uids.subspan(from, std::min(batch, uids.size() - from));
    // No handler is set: the flag updates a server sends back are read and dropped.
    Exchange exchange;
    if (auto done = run(fmt::format("UID STORE {} +FLAGS (\\Seen)", imap_uid_set(part)), exchange);
        !done) {
      return done;
    }
  }
  return {};
}

std::expected<void, std::string> ImapSession::logout() {
  Exchange exchange;
  auto done = run("LOGOUT", exchange);
  // The connection is given up even when LOGOUT failed, so this is the session's last command.
  transport_.reset();
  return done;
}

MailboxResult<ImapSession> imap_connect(const MailboxConfig& config, const ImapOptions& options) {
  // Settled before a connection is opened, so the password never goes over an unencrypted one.
  if (!config.use_tls) {
    return std::unexpected(
        imap_failure(MailboxErrorKind::connection, "error.mailbox.tls_required"));
  }
  // Refused before anything goes over the wire.
  auto user = imap_quote(config.username);
  auto password = imap_quote(config.password);
  auto transport = ImapTransport::open(imap_transport_settings(config, options));
  if (!transport) {
    return std::unexpected(imap_failure(MailboxErrorKind::connection, transport.error()));
  }
  // An unusable name or password is reported only after the transport has opened, so a connection
  // failure is reported first when both apply. Neither is ever sent.
  if (!user) return std::unexpected(imap_failure(MailboxErrorKind::login, user.error()));
  if (!password) return std::unexpected(imap_failure(MailboxErrorKind::login, password.error()));

  ImapSession session(std::move(*transport), options);
  // The greeting comes as an untagged response while LOGIN is answered.
  bool refused = false;
  // A server that turns the client away may greet with BYE instead of OK. The command then fails
  // in some way that depends on timing, and the flag makes the reported text the same each time.
  ImapSession::Exchange login{
      [&refused](ImapResponse& response) -> std::expected<void, std::string> {
        if (response.text.starts_with("* BYE")) refused = true;
        return {};
      }};
  if (auto done = session.run("LOGIN " + *user + " " + *password, login); !done) {
    return std::unexpected(
        imap_failure(MailboxErrorKind::login, refused ? "connection lost" : done.error()));
  }

  auto folder = imap_quote(config.folder);
  if (!folder) return std::unexpected(imap_failure(MailboxErrorKind::select, folder.error()));
  // Stays zero when the server names no UIDVALIDITY during SELECT.
  std::uint32_t uid_validity = 0;
  ImapSession::Exchange select{
      [&uid_validity](ImapResponse& response) -> std::expected<void, std::string> {
        if (auto value = imap_uid_validity_of(response.text)) uid_validity = *value;
        return {};
      }};
  if (auto done = session.run("SELECT " + *folder, select); !done) {
    return std::unexpected(imap_failure(MailboxErrorKind::select, done.error()));
  }
  session.uid_validity_ = uid_validity;
  return session;
}

// Selects the folder as well, so a wrong folder name fails the test just as a wrong password does.
// The outcome of the logout is ignored, since everything to be tested has succeeded by then.
MailboxResult<void> imap_test_connection(const MailboxConfig& config, const ImapOptions& options) {
  auto session = imap_connect(config, options);
  if (!session) return std::unexpected(session.error());
  (void)session->logout();
  return {};
}

// Mails go to `on_mail` one at a time as they are read, so they are not all held in memory. The
// sink returns false to stop. `stored_already` may be empty; every unseen mail is then fetched.
MailboxResult<StreamedFetch> stream_unseen_mail(const MailboxConfig& config,
                                                const MailFilterSet& filters,
                                                const ImapOptions& options,
                                                const FetchedMailSink& on_mail,
                                                const StoredMailLookup& stored_already) {
  auto session = imap_connect(config, options);
  if (!session) return std::unexpected(session.error());
  StreamedFetch fetch;
  fetch.uid_validity = session->uid_validity();
  auto uids = session->search_unseen();
  if (!uids) return std::unexpected(imap_failure(MailboxErrorKind::search, uids.error()));
  if (stored_already && !uids->empty()) {
    // The look-up gets the UIDVALIDITY too, because a UID identifies a mail only together with it.
    // The answer is sorted here for the binary search, so it may come in any order. With 3, 5, 8
    // unseen and 5 known, 3 and 8 are fetched.
    fetch.known = stored_already(fetch.uid_validity, *uids);
    std::sort(fetch.known.begin(), fetch.known.end());
    std::erase_if(*uids, [&](std::uint32_t uid) {
      return std::binary_search(fetch.known.begin(), fetch.known.end(), uid);
    });
  }
  if (uids->empty()) {
    (void)session->logout();
    return fetch;
  }
  // Taken once, so all mails of one run share the same fetch time.
  const core::Timestamp fetched_at = core::Timestamp::from_system(std::chrono::system_clock::now());
  auto fetched = session->fetch_peek(*uids, [&](std::uint32_t uid, std::string bytes, bool whole) {
    if (!whole) {
      TV_WARN("tallvane::mailbox",
              "IMAP mail UID {} is larger than the cap of {} bytes; only its headers are read", uid,
              options.max_mail_bytes);
      // Recorded before the filters run, so the list also holds oversized mails that the filters
      // turn down.
      fetch.too_large.push_back(uid);
      FetchedMail mail = over_cap_mail(bytes, uid, fetched_at);
      if (!over_cap_mail_passes_filters(filters, mail)) return true;
      return on_mail(fetch.uid_validity, std::move(mail));
    }
    auto read = read_mime_mail(bytes);
    if (!read) return true;  // not a mail: stays unseen
    FetchedMail mail = to_fetched_mail(std::move(*read), uid, fetched_at);
    // Returning true goes on with the next mail. Only the sink can ask for a stop.
    if (!mail_passes_filters(filters, mail)) return true;
    return on_mail(fetch.uid_validity, std::move(mail));
  });
  if (!fetched) {
    // A stop asked for by the sink is a success with `stopped` set, and the result keeps what was
    // gathered up to then.
    if (fetched.error() == kImapFetchStopped) {
      fetch.stopped = true;
      return fetch;  // mid-response: the session is dropped, not logged out
    }
    // Here only the error goes back, although the sink may already have received mails from this
    // run.
    return std::unexpected(imap_failure(MailboxErrorKind::fetch, fetched.error()));
  }
  (void)session->logout();
  return fetch;
}

// Collects the stream into one list. The sink never stops it, so `stopped` needs no look here. On
// an error the mails gathered so far are dropped with the batch.
MailboxResult<FetchedBatch> fetch_unseen_mail(const MailboxConfig& config,
                                              const MailFilterSet& filters,
                                              const ImapOptions& options) {
  FetchedBatch batch;
  auto fetched =
      stream_unseen_mail(config, filters, options, [&batch](std::uint32_t, FetchedMail&& mail) {
        batch.mails.push_back(std::move(mail));
        return true;
      });
  if (!fetched) return std::unexpected(fetched.error());
  batch.uid_validity = fetched->uid_validity;
  batch.too_large = std::move(fetched->too_large);
  return batch;
}

MailboxResult<void> mark_mail_seen(const MailboxConfig& config, std::uint32_t uid_validity,
                                   std::span<const std::uint32_t> uids,
                                   const ImapOptions& options) {
  // Nothing to mark, so no connection is made.
  if (uids.empty()) return {};
  auto session = imap_connect(config, options);
  if (!session) return std::unexpected(session.error());
  // Under another UIDVALIDITY the same numbers may belong to different mails. Going on could mark
  // mail as seen that was never fetched, so nothing is stored.
  if (session->uid_validity() != uid_validity) {
    return std::unexpected(imap_failure(
        MailboxErrorKind::store,
        fmt::format("UIDVALIDITY changed from {} to {}", uid_validity, session->uid_validity())));
  }
  if (auto stored = session->store_seen(uids); !stored) {
    return std::unexpected(imap_failure(MailboxErrorKind::store, stored.error()));
  }
  (void)session->logout();
  return {};
}

}  // namespace tallvane::mailbox
