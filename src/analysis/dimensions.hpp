// Analysis dimensions: a company's own axes beside the ledger accounts (a
// cost centre, a project). Every operation names a dimension by id together
// with its company; a dimension of another company behaves as if it did not
// exist. Deleting a dimension takes its values with it (the table's cascade)
// and is refused while a tag names it or one of its values (foreign key).
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::analysis {

struct AnalysisDimension {
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;
  bool active = true;  // the stored integer is not 0
  std::string created_at;
  std::string updated_at;
};

struct NewDimension {
  std::string code;  // trimmed before it is checked and stored
  std::string name;  // likewise
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> icon = std::nullopt;
  std::int64_t sort_order = 0;
  bool active = true;
};

// A member left empty keeps the stored value. The clearable ones tell
// "keep" (outer empty) from "clear" (inner empty).
struct DimensionChanges {
  std::optional<std::string> code = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::optional<std::string>> description = std::nullopt;
  std::optional<std::optional<std::string>> icon = std::nullopt;
  std::optional<std::int64_t> sort_order = std::nullopt;
  std::optional<bool> active = std::nullopt;
};

// "dim_" and the 32 lower-case hexadecimal digits of a random UUID.
std::string new_dimension_id();

// The company's dimensions, inactive ones too, by sort order, then code.
storage::Result<std::vector<AnalysisDimension>> list_dimensions(storage::Connection& conn,
                                                                std::string_view company_id);

// Trims code and name ("error.analysis.dimension.code_or_name_empty" when
// one is then empty); a code the company has already fails on the table's
// uniqueness. Returns the new id.
storage::Result<std::string> create_dimension(storage::Connection& conn,
                                              std::string_view company_id,
                                              const NewDimension& dimension);

// Applies the given members; a given code or name is trimmed and refused
// when empty, as on create. `updated_at` becomes `changed_at`. A dimension
// the company lacks: not found "AnalysisDimension".
storage::Result<void> update_dimension(storage::Connection& conn, std::string_view company_id,
                                       std::string_view id, const DimensionChanges& changes,
                                       std::string_view changed_at);

// Not found "AnalysisDimension" when no row went; a tag on the dimension or
// one of its values fails on the tag table's foreign key (nothing deleted).
storage::Result<void> delete_dimension(storage::Connection& conn, std::string_view company_id,
                                       std::string_view id);

}  // namespace tallvane::analysis
