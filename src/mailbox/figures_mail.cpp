/*
 * Holds back a mail until the database reads behind its figures have been judged against long
 * writes. The constructor starts the watch, the caller then makes its reads on the same thread,
 * and `send` or `failure` ends the watch through `settle`. The first verdict is kept, so both
 * methods and repeated calls agree on it.
 */
#include "mailbox/figures_mail.hpp"

#include <utility>

#include "mailbox/mail_settings.hpp"
#include "storage/long_write.hpp"

namespace tallvane::mailbox {

namespace {

// `display()` must be taken before the error is moved from. Other storage errors leave
// `long_write` empty.
MailFailure figures_mail_failure(storage::DomainError error) {
  MailFailure out;
  out.text = error.display();
  if (storage::is_long_write_refusal(error)) out.long_write = std::move(error);
  return out;
}

}  // namespace

// A constructor has no result to return, so a failure is kept for `settle`. Afterwards exactly one
// of `unreadable_` and `reads_` is set.
FiguresMail::FiguresMail(storage::Pool& pool, std::string_view company) : pool_(pool) {
  auto conn = pool_.acquire();
  if (!conn) {
    unreadable_ = std::move(conn.error());
    return;
  }
  auto now = storage::long_writes_in_progress(**conn, company);
  if (!now) {
    unreadable_ = std::move(now.error());
    return;
  }
  reads_.emplace(*std::move(now));
}

// A mail given up before its send (nothing to report) leaves its reads to
// the watch around it, a request's, which judges them as its own.
FiguresMail::~FiguresMail() = default;

storage::Result<void> FiguresMail::settle() {
  if (settled_) return *settled_;
  if (unreadable_) {
    settled_ = std::unexpected(*unreadable_);
    return *settled_;
  }
  // Without a connection the watch is still ended, with a null connection.
  auto conn = pool_.acquire();
  std::optional<storage::DomainError> refused = reads_->settle(conn ? conn->get() : nullptr);
  settled_ = refused ? storage::Result<void>(std::unexpected(std::move(*refused)))
                     : storage::Result<void>();
  return *settled_;
}

MailFailure FiguresMail::failure(std::string text) {
  auto judged = settle();
  // `settle` returns a copy, so moving the error out leaves the kept verdict whole. A verdict that
  // is some other storage error does not replace `text`.
  if (!judged && storage::is_long_write_refusal(judged.error())) {
    return figures_mail_failure(std::move(judged.error()));
  }
  return MailFailure{std::move(text), std::nullopt};
}

std::expected<void, MailFailure> FiguresMail::send(
    const OutgoingMail& mail, const std::function<SendResult(const OutgoingMail&)>& send) {
  // Any failed verdict stops the mail, a plain storage error included.
  if (auto judged = settle(); !judged) {
    return std::unexpected(figures_mail_failure(std::move(judged.error())));
  }
  const SendResult sent = send ? send(mail) : send_installation_mail(pool_, mail);
  if (!sent) return std::unexpected(MailFailure{sent.error(), std::nullopt});
  return {};
}

}  // namespace tallvane::mailbox
