// Files a client hands in through the portal: each becomes one pending
// message in the company's folder CLIENT (source 'client_upload') with one
// attachment, beside the mail the poller fetches. The caller checks the
// files first; the store writes all of them or none.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

inline constexpr std::string_view kPortalUploadFolder = "CLIENT";

// One checked file: its name as it is to be stored, its content type and bytes.
struct PortalUploadFile {
  std::string filename;
  std::string content_type;
  std::string_view bytes;
};

struct StoredPortalUpload {
  std::int64_t message_id = 0;
  std::string filename;
  std::int64_t bytes = 0;
};

// Stores the files in their order in one BEGIN IMMEDIATE transaction: a
// failure leaves none of them behind. Each message's imap_uid is the
// upload's millisecond, moved past every number the company's CLIENT folder
// already holds, so files of one request and uploads of one millisecond never
// clash; received_at is `now` in the inbox's RFC 3339 form; the subject
// "Klant-upload: <name>". The client's `note` is the text (`body_text`) of
// every message; a note without files is one message of its own, subject
// "Klant-bericht", without attachment (its answer entry has message_id and
// no file name).
storage::Result<std::vector<StoredPortalUpload>> store_portal_uploads(
    storage::Connection& conn, std::string_view company, std::string_view sender,
    const std::vector<PortalUploadFile>& files, const core::Timestamp& now,
    const std::optional<std::string>& note = std::nullopt);

// How many of the company's portal uploads are in `status` ('pending',
// 'processed', ...).
storage::Result<std::int64_t> count_portal_uploads(storage::Connection& conn,
                                                   std::string_view company,
                                                   std::string_view status);

}  // namespace tallvane::mailbox
