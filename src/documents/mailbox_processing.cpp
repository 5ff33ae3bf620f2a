/*
 * Loads the files of one mailbox message, has them read in a single batch call and writes the
 * outcome back to the message. The work falls into three steps: a first connection supplies files
 * and address, the HTTP call follows, and a second connection records the result. A caller gets an
 * answer only after the processed mark was stored.
 */
#include "documents/mailbox_processing.hpp"

#include <string>
#include <utility>
#include <vector>

#include "documents/ocr_engines.hpp"
#include "http_client/client.hpp"
#include "mailbox/mailbox_store.hpp"
#include "storage/settings.hpp"

namespace tallvane::documents {

storage::Result<MailboxProcessing> process_mailbox_message(storage::Pool& db,
                                                           std::string_view company,
                                                           std::int64_t id) {
  std::vector<PavroBatchItem> files;
  // Declared outside the block below, like the files, because both must outlive the first
  // connection.
  std::string ocr_url;
  {
    auto conn = db.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto stored = mailbox::mailbox_message_files(**conn, company, id);
    if (!stored) return storage::fail(std::move(stored.error()));
    for (auto& [name, bytes] : *stored) files.push_back({std::move(name), std::move(bytes)});
    // pavro_recognize_batch refuses an empty list, so a message without files has to be finished
    // here.
    if (files.empty()) {
      if (auto done = mailbox::mark_mailbox_message_processed(**conn, company, id); !done) {
        return storage::fail(std::move(done.error()));
      }
      return MailboxProcessing{};
    }
    // An installation-wide address: a company's own row never redirects its receipts.
    ocr_url = storage::setting_get(**conn, storage::kDefaultCompany, "pavro_service_url",
                                   "http://127.0.0.1:8081");
  }
  // The outbound rule: https, or http only on this machine.
  auto answer = http::check_outbound_url(ocr_url)
                    ? pavro_recognize_batch(ocr_url, files)
                    : std::expected<nlohmann::json, std::string>(std::unexpected(
                          "pavro_service_url must be https, or http to this machine"));
  auto conn = db.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  // A refused address arrives here just like a failed call, so both leave their reason on the
  // message.
  if (!answer) {
    (void)mailbox::fail_mailbox_message(**conn, company, id, answer.error());
    return storage::fail(storage::DomainError::storage("ocr failed: " + answer.error()));
  }
  if (auto done = mailbox::mark_mailbox_message_processed(**conn, company, id); !done) {
    return storage::fail(std::move(done.error()));
  }
  return MailboxProcessing{std::move(*answer)};
}

}  // namespace tallvane::documents
