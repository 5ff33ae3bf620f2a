// Reading a stored mail's attachments with the pavro service: the files go in
// one batch to the installation's service (https, or http on this machine
// only), and the message is marked processed, or failed with the reason.
// No pooled connection is held while the service reads.
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "storage/db.hpp"

namespace tallvane::documents {

// The service's answer of a message that had attachments; none for a
// message without (processed at once).
struct MailboxProcessing {
  std::optional<nlohmann::json> answer;
};

// Not found when the company holds no message `id`; a failure of the
// service is a storage failure "ocr failed: ...".
storage::Result<MailboxProcessing> process_mailbox_message(storage::Pool& db,
                                                           std::string_view company,
                                                           std::int64_t id);

}  // namespace tallvane::documents
