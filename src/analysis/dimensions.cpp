/*
 * Lists, inserts, changes and deletes the rows of analysis_dimensions, one SQL statement per call
 * on the caller's connection. The writes that take texts first trim and check code and name, so a
 * refused text returns before any SQL runs. Update and delete match on company and id together and
 * read a row count of zero as not found. Storage errors are passed on to the caller unchanged.
 */
#include "analysis/dimensions.hpp"

#include <utility>

#include "analysis/analysis_text.hpp"
#include "core/uuid.hpp"

namespace tallvane::analysis {

namespace {

using storage::DomainError;

// Code and name share this one key, so the error does not tell which of them was empty.
constexpr std::string_view kDimensionCodeOrNameEmpty =
    "error.analysis.dimension.code_or_name_empty";

// Columns are fetched by name, so a SELECT whose rows come here must list all nine of them; their
// order does not matter.
AnalysisDimension read_dimension_row(const storage::Row& row) {
  return AnalysisDimension{.id = row.str("id"),
                           .code = row.str("code"),
                           .name = row.str("name"),
                           .description = row.text("description"),
                           .icon = row.text("icon"),
                           .sort_order = row.int64("sort_order"),
                           .active = row.int64("active") != 0,
                           .created_at = row.str("created_at"),
                           .updated_at = row.str("updated_at")};
}

}  // namespace

std::string new_dimension_id() { return "dim_" + core::new_uuid_v4_simple(); }

storage::Result<std::vector<AnalysisDimension>> list_dimensions(storage::Connection& conn,
                                                                std::string_view company_id) {
  // `code` breaks ties between equal sort orders, which are likely because sort_order defaults to
  // 0.
  auto rows = conn.query(
      "SELECT id, code, name, description, icon, sort_order, active, created_at, updated_at "
      "FROM analysis_dimensions WHERE company_id = ?1 ORDER BY sort_order, code",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AnalysisDimension> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(read_dimension_row(row));
  return out;
}

storage::Result<std::string> create_dimension(storage::Connection& conn,
                                              std::string_view company_id,
                                              const NewDimension& dimension) {
  auto code = trimmed_required(dimension.code, kDimensionCodeOrNameEmpty);
  if (!code) return std::unexpected(std::move(code.error()));
  auto name = trimmed_required(dimension.name, kDimensionCodeOrNameEmpty);
  if (!name) return std::unexpected(std::move(name.error()));
  std::string id = new_dimension_id();
  // `id` is copied into the parameters, not moved, because it is returned after the insert.
  // created_at and updated_at are not in the column list, so their values on a new row are left to
  // the table.
  auto written = conn.execute(
      "INSERT INTO analysis_dimensions (id, company_id, code, name, description, icon, "
      "sort_order, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {id, std::string(company_id), std::move(*code), std::move(*name),
       text_or_null(dimension.description), text_or_null(dimension.icon), dimension.sort_order,
       std::int64_t{dimension.active ? 1 : 0}});
  if (!written) return std::unexpected(std::move(written.error()));
  return id;
}

storage::Result<void> update_dimension(storage::Connection& conn, std::string_view company_id,
                                       std::string_view id, const DimensionChanges& changes,
                                       std::string_view changed_at) {
  // A code or name that was not given comes back as NULL, which COALESCE in the statement below
  // turns into "keep the stored value".
  auto code = trimmed_if_given(changes.code, kDimensionCodeOrNameEmpty);
  if (!code) return std::unexpected(std::move(code.error()));
  auto name = trimmed_if_given(changes.name, kDimensionCodeOrNameEmpty);
  if (!name) return std::unexpected(std::move(name.error()));
  storage::Value active = storage::Null{};
  // Tests whether the optional holds a value, not the flag itself: a given `false` must be stored
  // as 0, while NULL keeps the old state.
  if (changes.active) active = std::int64_t{*changes.active ? 1 : 0};
  // Description and icon may be set to NULL, so COALESCE cannot serve them: NULL would mean both
  // keep and clear. Each takes a flag and a value instead. For description, 0 and NULL keeps the
  // stored text, 1 and NULL clears it, 1 and "x" stores "x". The parameters are bound by position,
  // so the list must stay in step with ?1 to ?11. updated_at is set even when no member is given.
  auto changed = conn.execute(
      "UPDATE analysis_dimensions SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
      "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
      "icon = CASE WHEN ?5 = 1 THEN ?6 ELSE icon END, "
      "sort_order = COALESCE(?7, sort_order), active = COALESCE(?8, active), updated_at = ?9 "
      "WHERE company_id = ?10 AND id = ?11",
      {std::move(*code), std::move(*name), given_flag(changes.description),
       cleared_or_text(changes.description), given_flag(changes.icon),
       cleared_or_text(changes.icon), int_or_null(changes.sort_order), std::move(active),
       std::string(changed_at), std::string(company_id), std::string(id)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The WHERE clause names both company and id, so zero rows covers an unknown id and another
  // company's id alike, and the caller cannot tell them apart.
  if (*changed == 0)
    return storage::fail(DomainError::not_found("AnalysisDimension", std::string(id)));
  return {};
}

storage::Result<void> delete_dimension(storage::Connection& conn, std::string_view company_id,
                                       std::string_view id) {
  auto deleted = conn.execute("DELETE FROM analysis_dimensions WHERE company_id = ?1 AND id = ?2",
                              {std::string(company_id), std::string(id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Deleting the same id a second time ends here too, so a repeated delete reports not found, not
  // success.
  if (*deleted == 0)
    return storage::fail(DomainError::not_found("AnalysisDimension", std::string(id)));
  return {};
}

}  // namespace tallvane::analysis
