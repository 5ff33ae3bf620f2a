// The state of the record a change of master data is about, as a digest kept
// with a held change and compared when the change is carried out: an approved
// change is refused when its record changed in between.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

// The digest of a record that does not exist (what a creation expects).
inline constexpr std::string_view kAbsentRecord = "absent";

// The id of the record a change is about: its entity id, or for a creation
// the string member `id` of the payload (trimmed for a company, as the
// company routes trim it). None when neither names one.
std::optional<std::string> change_record_id(std::string_view entity_type,
                                            const std::optional<std::string>& entity_id,
                                            std::string_view payload_json);

// "sha256:" and the hex SHA-256 of the stored record's JSON (the record the
// routes read, with a company's `company_kvk` setting), or kAbsentRecord.
// Ledger accounts, relations and journals are found in `company_id`, a
// company by its id alone. An unknown entity type is a validation error.
storage::Result<std::string> record_fingerprint(storage::Connection& conn,
                                                std::string_view company_id,
                                                std::string_view entity_type,
                                                std::string_view record_id);

}  // namespace tallvane::approvals
