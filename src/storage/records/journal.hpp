// Journal (dagboek): the record, its JSON form and its row reader.
// Thread-safety: a plain value; the functions are stateless.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "storage/db.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::storage {

struct Journal {
  std::string company_id;
  std::string id;  // journal code, unique per company
  std::string description;
  JournalType journal_type = JournalType::Memorial;

  friend bool operator==(const Journal&, const Journal&) = default;
};

// {"company_id", "id", "description", "journal_type"}.
void to_json(nlohmann::ordered_json& j, const Journal& r);
// Every member required; unknown members ignored.
core::json::Result<Journal> read_json(core::json::Value v, core::json::Tag<Journal>);

// A `journals` row; a journal_type that is no variant name is the Storage
// error "Unknown journal type in DB: {}".
Result<Journal> journal_from_row(const Row& row);

}  // namespace tallvane::storage
