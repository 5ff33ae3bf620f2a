// Analysis values: what a dimension's lines can be tagged with (the projects
// WEB and WEB-FE under it, the cost centres). A value may hang under another
// value (`parent_id`), carry a date range, a responsible user and a budget,
// all stored as sent; its status only decides whether the list shows it by
// default. Every operation names a value together with its company.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::analysis {

struct AnalysisValue {
  std::string id;
  std::string dimension_id;
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::string status;  // "active" or "archived"
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> lead_user_id;
  std::optional<std::string> budget_amount;  // the stored text, never a number
  std::string created_at;
  std::string updated_at;
};

struct NewValue {
  std::string dimension_id;
  std::string code;  // trimmed before it is checked and stored
  std::string name;  // likewise
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> parent_id = std::nullopt;
  std::optional<std::string> start_date = std::nullopt;
  std::optional<std::string> end_date = std::nullopt;
  std::optional<std::string> lead_user_id = std::nullopt;
  std::optional<std::string> budget_amount = std::nullopt;
};

// A member left empty keeps the stored value; a clearable one given as an
// empty inner optional clears it to NULL. A value never changes dimension.
struct ValueChanges {
  std::optional<std::string> code = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::optional<std::string>> description = std::nullopt;
  std::optional<std::optional<std::string>> parent_id = std::nullopt;
  std::optional<std::string> status = std::nullopt;  // the table's CHECK judges it
  std::optional<std::optional<std::string>> start_date = std::nullopt;
  std::optional<std::optional<std::string>> end_date = std::nullopt;
  std::optional<std::optional<std::string>> lead_user_id = std::nullopt;
  std::optional<std::optional<std::string>> budget_amount = std::nullopt;
};

struct ValueUsage {
  std::int64_t transactions = 0;  // distinct bookings with a line tagged with it
  std::int64_t lines = 0;         // tags carrying it
};

// "av_" and the 32 lower-case hexadecimal digits of a random UUID.
std::string new_value_id();

// The company's values (only `dimension_id`'s when it is given and not
// empty), archived ones only with `include_archived`, ordered by code.
storage::Result<std::vector<AnalysisValue>> list_values(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& dimension_id, bool include_archived);

// Trims code and name ("error.analysis.value.code_or_name_empty"); a
// dimension the company lacks fails on the foreign key, a code the dimension
// has already on the table's uniqueness. Returns the new id, status "active".
storage::Result<std::string> create_value(storage::Connection& conn, std::string_view company_id,
                                          const NewValue& value);

// Applies the given members, a given code or name trimmed and refused when
// empty as on create; `updated_at` becomes `changed_at`. A value the company
// lacks: not found "AnalysisValue".
storage::Result<void> update_value(storage::Connection& conn, std::string_view company_id,
                                   std::string_view id, const ValueChanges& changes,
                                   std::string_view changed_at);

// "error.analysis.value.in_use" while a tag carries it; not found
// "AnalysisValue" when no row went. Values under it keep their parent_id.
storage::Result<void> delete_value(storage::Connection& conn, std::string_view company_id,
                                   std::string_view id);

// Read in one snapshot, so the two counts agree.
storage::Result<ValueUsage> value_usage(storage::Connection& conn, std::string_view company_id,
                                        std::string_view value_id);

}  // namespace tallvane::analysis
