// mailbox::mailbox_poll — the intake of a company's mailbox: its settings as a
// MailboxConfig and filter set, one poll (fetch, store, then mark seen) and the
// background sweep over all companies. The mailbox settings are the company's
// own: a company without its own row is not configured (company `default`'s
// values are never used for another company). The IMAP password is sealed, so
// the caller supplies the reader that opens it. Thread-safe (a pool per call).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "mailbox/imap_client.hpp"
#include "mailbox/mail_filters.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

// Opens the stored value of a secret setting of a company; "" when unset.
using MailboxSecretReader =
    std::function<std::string(storage::Pool&, std::string_view company, std::string_view key)>;

// The company's own sealed value of a secret setting, opened under the master
// key; "" when unset, and "" (logged without the value) when the stored value
// is not sealed or does not open, so a password kept in clear is never used.
std::string stored_mailbox_secret(storage::Pool& pool, std::string_view company,
                                  std::string_view key);

// "+"? digits fitting 16 bits, else 993.
std::uint16_t parse_mailbox_port(std::string_view text);

// nullopt when host, user name or password is empty.
std::optional<MailboxConfig> read_mailbox_config(storage::Pool& pool, std::string_view company,
                                                 const MailboxSecretReader& read_secret);

// The company's enabled filters (sort_order, id) and its filter mode. A failed
// query logs "load_mailbox_filter: …" and gives no filters.
MailFilterSet load_mailbox_filters(storage::Pool& pool, std::string_view company);

// Polls once: {"status":"skipped","reason":"mailbox_not_configured"} or
// {"status":"ok","fetched","saved","skipped"} (and "too_large" when mails over
// the size cap were recorded). Each mail is stored with its attachments in one
// transaction; a mail over the cap is stored as a row in status 'error' with
// its sender and subject and no contents. Only the mails stored now or before
// are then marked seen, so a failed store leaves the rest unseen for the next
// poll; unseen mails already stored are not downloaded again. Errors: storage
// "imap: …" or the database's text.
storage::Result<nlohmann::ordered_json> poll_mailbox(storage::Pool& pool, std::string_view company,
                                                     const MailboxSecretReader& read_secret,
                                                     const ImapOptions& options = {});

// One sweep: polls every non-scenario company whose own `mailbox_enabled` is
// exactly "true", logging per company; a failing company does not stop the
// others. Returns the smallest of 15 and the enabled companies'
// `mailbox_poll_interval_minutes`.
std::int64_t poll_all_mailboxes(storage::Pool& pool, const MailboxSecretReader& read_secret,
                                const ImapOptions& options = {});

}  // namespace tallvane::mailbox
