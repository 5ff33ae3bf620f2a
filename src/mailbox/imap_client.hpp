// mailbox::imap_client — the intake's IMAP client: signs in over TLS, selects
// the folder (reporting its UIDVALIDITY), lists the unseen mail, fetches it
// with BODY.PEEK[] in batches (so fetching never marks a mail seen) under a
// per-mail size cap, and marks given UIDs seen with a separate UID STORE once
// the caller has stored them. Every connect, read and write waits at most the
// time-out. The password is never logged. Reads no settings and stores nothing;
// a session is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mailbox/mail_filters.hpp"

namespace tallvane::mailbox {

class ImapTransport;

struct MailboxConfig {
  std::string host;  // also the TLS server name checked against the certificate
  std::uint16_t port = 993;
  std::string username;
  std::string password;
  std::string folder = "INBOX";
  bool use_tls = true;  // plain-text IMAP is refused
};

enum class MailboxErrorKind : std::uint8_t {
  connection,
  login,
  select,
  search,
  fetch,
  store,
  parse
};

struct MailboxError {
  MailboxErrorKind kind = MailboxErrorKind::connection;
  std::string detail;

  // "IMAP connection failed: {detail}", "IMAP login failed: {detail}", …
  std::string message() const;
};

template <class T>
using MailboxResult = std::expected<T, MailboxError>;

struct ImapOptions {
  // Connect, and each read and write; a silent server fails after this.
  std::chrono::milliseconds timeout{60'000};
  // Of a mail larger than this only the headers are read; it is reported
  // (and the poll records it as too large).
  std::size_t max_mail_bytes = 25 * 1024 * 1024;
  // UIDs per UID FETCH.
  std::size_t fetch_batch_size = 50;
  // Tests only: trust this CA file instead of the system's roots.
  std::filesystem::path test_ca_file;
};

// A signed-in connection with the folder selected. Dropping it closes the
// connection without LOGOUT.
class ImapSession {
 public:
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // The folder's UIDVALIDITY from SELECT; 0 when the server named none.
  std::uint32_t uid_validity() const { return uid_validity_; }

  // Failure texts: "io: …", "connection lost", "no response: …",
  // "bad response: …", "parse: …", "validate: …".
  std::expected<std::vector<std::uint32_t>, std::string> search_unseen();
  // One call per fetched mail, in arrival order: its UID, its bytes, and
  // whether they are the whole mail. A mail larger than the cap comes as its
  // first bytes only (at most one past the cap: no more of it is downloaded),
  // which hold its headers. A visitor that returns false ends the fetch at
  // once with the failure "stopped"; the connection is then of no further use.
  using MailVisitor = std::function<bool(std::uint32_t uid, std::string bytes, bool whole)>;
  std::expected<void, std::string> fetch_peek(std::span<const std::uint32_t> uids,
                                              const MailVisitor& on_mail);
  std::expected<void, std::string> store_seen(std::span<const std::uint32_t> uids);
  std::expected<void, std::string> logout();

 private:
  friend MailboxResult<ImapSession> imap_connect(const MailboxConfig&, const ImapOptions&);
  ImapSession(std::unique_ptr<ImapTransport> transport, const ImapOptions& options);

  struct Exchange;
  std::expected<void, std::string> run(const std::string& command, Exchange& exchange);

  std::unique_ptr<ImapTransport> transport_;
  ImapOptions options_;
  unsigned next_tag_ = 1;
  std::uint32_t uid_validity_ = 0;
};

// What one fetch brought: the kept mails (not yet marked seen) and the folder's
// UIDVALIDITY, which the caller stores beside each UID and hands back to
// mark_mail_seen.
struct FetchedBatch {
  std::uint32_t uid_validity = 0;
  std::vector<FetchedMail> mails;        // kept mails over the cap among them (`over_size_cap`)
  std::vector<std::uint32_t> too_large;  // every mail over the cap, kept or not
};

MailboxResult<ImapSession> imap_connect(const MailboxConfig& config,
                                        const ImapOptions& options = {});
MailboxResult<void> imap_test_connection(const MailboxConfig& config,
                                         const ImapOptions& options = {});
// Unseen mails that pass the filters; nothing is marked seen here.
MailboxResult<FetchedBatch> fetch_unseen_mail(const MailboxConfig& config,
                                              const MailFilterSet& filters,
                                              const ImapOptions& options = {});

// As fetch_unseen_mail, but each kept mail goes to `on_mail` as soon as it is
// read, with the folder's UIDVALIDITY, so the caller can store one mail while
// the next arrives and never holds them all. `on_mail` returning false ends
// the fetch early (the result then has `stopped` set, and the connection is
// dropped). `stored_already`, when given, names which of the unseen UIDs the
// caller holds already: those are not downloaded again (a mail over the cap
// would otherwise cost its full cap at every poll) and come back in `known`.
using FetchedMailSink = std::function<bool(std::uint32_t uid_validity, FetchedMail&& mail)>;
using StoredMailLookup = std::function<std::vector<std::uint32_t>(
    std::uint32_t uid_validity, std::span<const std::uint32_t> uids)>;
struct StreamedFetch {
  std::uint32_t uid_validity = 0;
  std::vector<std::uint32_t> too_large;  // mails over the cap (headers read only)
  std::vector<std::uint32_t> known;      // unseen, but stored before: not fetched
  bool stopped = false;
};
MailboxResult<StreamedFetch> stream_unseen_mail(const MailboxConfig& config,
                                                const MailFilterSet& filters,
                                                const ImapOptions& options,
                                                const FetchedMailSink& on_mail,
                                                const StoredMailLookup& stored_already = {});
// Marks `uids` seen. Refused (store error) when the folder's UIDVALIDITY is no
// longer `uid_validity`, since the UIDs would then name other mails.
MailboxResult<void> mark_mail_seen(const MailboxConfig& config, std::uint32_t uid_validity,
                                   std::span<const std::uint32_t> uids,
                                   const ImapOptions& options = {});

// IMAP quoted string ("a\"b"); fails with "validate: invalid character in
// input: '…'" for a carriage return, line feed or NUL.
std::expected<std::string, std::string> imap_quote(std::string_view value);

}  // namespace tallvane::mailbox
