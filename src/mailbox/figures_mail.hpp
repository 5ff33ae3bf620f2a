// mailbox::FiguresMail — the one road by which a mail that carries a
// company's figures (the monthly profit and loss, the weekly summary, the
// budget alert, the accountant bundle) reaches the SMTP sender. A mail cannot
// be taken back, so the figures it carries must be of a state the company
// had: from its construction the reads the thread makes for the mail are
// watched as a request's reads are (storage::LongWriteReads, judged by the
// long writes of the company and of the installation's rates and
// currencies), each statement that reads a table a registered long write is
// writing stopped with that write's refusal; before the mail is handed to
// the sender the reads are judged once more (a write that began or ended
// while they ran), and a mail whose reads met a long write is not sent:
// the caller answers that write's refusal (storage::is_long_write_refusal),
// a try-again-later that a loop takes as "nothing done, the next pass".
// The sender below it knows nothing of this.
// Thread-safety: one per send, on the thread that makes the mail's reads.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/mail_sender.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/long_write_reads.hpp"

namespace tallvane::mailbox {

// Why a mail of figures was not sent: one line of text, and, when its reads
// met a long write, that write's refusal (the text is then its display).
struct MailFailure {
  std::string text;
  std::optional<storage::DomainError> long_write;
};

class FiguresMail {
 public:
  // Watches from now on the reads this thread makes for a mail of
  // `company`'s figures. Registrations that cannot be read refuse the mail
  // (at settle) with the storage error.
  FiguresMail(storage::Pool& pool, std::string_view company);
  ~FiguresMail();
  FiguresMail(const FiguresMail&) = delete;
  FiguresMail& operator=(const FiguresMail&) = delete;

  // Ends the watch (the first call; later calls give the same answer) and
  // judges the reads made so far: the refusal of a long write they met, or
  // the storage error that kept them from being judged.
  storage::Result<void> settle();

  // A failure of the mail's own making (a setting missing, a query failed):
  // the long write's refusal instead when the reads met one (a stopped
  // statement often shows as such a failure), else `text`. Settles.
  MailFailure failure(std::string text);

  // Settles, then hands `mail` to `send` (empty: the installation's SMTP
  // sender) only when the reads met no long write.
  std::expected<void, MailFailure> send(
      const OutgoingMail& mail, const std::function<SendResult(const OutgoingMail&)>& send = {});

 private:
  storage::Pool& pool_;
  std::optional<storage::DomainError> unreadable_;
  std::optional<storage::LongWriteReads> reads_;
  std::optional<storage::Result<void>> settled_;
};

}  // namespace tallvane::mailbox
