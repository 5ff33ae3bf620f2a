// /api/v1/mailbox: the inbox of receipts that arrived by mail — the company's
// mail filters, the stored messages and their attachments, dismissing a
// message, polling the mailbox now and testing its settings. Every route needs
// `mailbox.read` in the company; changing the filters also `integration.manage`.
// Thread-safety: handlers share the state read-only.
#pragma once

#include <string>
#include <string_view>

#include "api/module.hpp"
#include "mailbox/imap_client.hpp"

namespace tallvane::api::routes::mailbox {

http::Router build_mailbox_router(const SharedState& state);

// The IMAP client options of poll-now and the connection test (tests trust
// their own CA through it); returns the ones replaced.
tallvane::mailbox::ImapOptions set_mailbox_imap_options(tallvane::mailbox::ImapOptions options);

// A server's failure text made safe as a coded error parameter: "%", "&", "|"
// and "=" percent-encoded, since they separate the code's parts.
std::string encode_mailbox_error_param(std::string_view text);

}  // namespace tallvane::api::routes::mailbox
