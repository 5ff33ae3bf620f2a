/*
 * Converts a journal to JSON, from JSON and from a database row. The row reader settles the
 * journal type first and then copies the three text columns, returning a Storage error at the
 * first one that fails.
 */
#include "storage/records/journal.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const Journal& r) {
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["id"] = r.id;
  j["description"] = r.description;
  j["journal_type"] = std::string(to_string(r.journal_type));
}

core::json::Result<Journal> read_json(core::json::Value v, core::json::Tag<Journal>) {
  Journal r;
  core::json::RecordReader reader("Journal");
  reader.required("company_id", r.company_id);
  reader.required("id", r.id);
  reader.required("description", r.description);
  reader.required("journal_type", r.journal_type);
  return reader.read(v, r);
}

Result<Journal> journal_from_row(const Row& row) {
  auto type_text = columns::required_text(row, "journal_type");
  if (!type_text) return fail(type_text.error());
  auto type = journal_type_from(*type_text);
  if (!type)
    return fail(DomainError::storage(fmt::format("Unknown journal type in DB: {}", *type_text)));
  Journal r;
  r.journal_type = *type;
  // Each pair joins a column name to the field of r it fills, so a new required text column needs
  // only another pair. std::pair deduces const char* for the names, which gives pairs with names
  // of different lengths the same type, as the list requires. Columns are tried in the order
  // written.
  for (auto [column, out] : {std::pair{"company_id", &r.company_id}, std::pair{"id", &r.id},
                             std::pair{"description", &r.description}}) {
    auto text = columns::required_text(row, column);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  return r;
}

}  // namespace tallvane::storage
