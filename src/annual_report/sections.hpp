// Annual-report sections: named groups of ledger accounts (or calculated
// lines) under one of seven fixed parent keys, per company. Every operation
// names a section by id together with its company; a section of another
// company behaves as if it did not exist. Deleting a section drops its
// account mappings by the table's cascade.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// In the order of the table's CHECK list, which the refusal lists them in.
inline constexpr std::array<std::string_view, 7> SECTION_PARENT_KEYS = {
    "balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales",
    "pl_expenses",    "pl_financial",        "pl_tax"};

struct AnnualReportSection {
  std::int64_t id = 0;
  std::string company_id;
  std::string parent;
  std::int64_t sort_order = 0;
  std::string label;  // as sent, never trimmed
  bool show_detail = true;
  bool calculated = false;
  std::optional<std::string> calculated_formula;  // free text, stored as sent
};

// The refusal of what needs sections while the company has none: the coded
// validation error "error.annual_report.no_sections" naming the routes that
// set them up, `apply_template` (the built-in sections of a legal form) and
// `assign_accounts` (the chart's accounts placed in them).
storage::DomainError no_sections_error();

// What a create stores; absent fields take the column defaults.
struct NewSection {
  std::string parent;
  std::string label;
  std::int64_t sort_order = 0;
  bool show_detail = true;
  bool calculated = false;
  std::optional<std::string> calculated_formula = std::nullopt;
};

// An update: a field left empty keeps the stored value (a formula cannot be
// cleared to NULL this way).
struct SectionChanges {
  std::optional<std::string> parent = std::nullopt;
  std::optional<std::string> label = std::nullopt;
  std::optional<std::int64_t> sort_order = std::nullopt;
  std::optional<bool> show_detail = std::nullopt;
  std::optional<bool> calculated = std::nullopt;
  std::optional<std::string> calculated_formula = std::nullopt;
};

struct SectionOrder {
  std::int64_t id = 0;
  std::int64_t sort_order = 0;
};

// Exactly one of SECTION_PARENT_KEYS, byte for byte; else Validation
// "Invalid parent '{}' (must be one of: balance_assets, ..., pl_tax)".
storage::Result<void> validate_section_parent(std::string_view parent);

// The section columns in record order, for SELECTs of other modules.
inline constexpr std::string_view kSectionColumns =
    "id, company_id, parent, sort_order, label, show_detail, calculated, calculated_formula";

// A row of kSectionColumns; the flags are true when the stored integer is not 0.
AnnualReportSection read_section_row(const storage::Row& row);

// The company's sections (only `parent`'s when given; an unknown key gives
// none), ordered by parent text, sort order, then id.
storage::Result<std::vector<AnnualReportSection>> list_sections(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& parent = std::nullopt);

// Checks the parent, then the label (not blank after trimming:
// "error.annual_report.label_required"); returns the new id.
storage::Result<std::int64_t> create_section(storage::Connection& conn, std::string_view company_id,
                                             const NewSection& section);

// Merges the changes into the stored row and writes it in one transaction.
// NotFound "AnnualReportSection" for an id not of the company; a given parent
// is checked; the resulting label must not be blank ("label is required").
storage::Result<void> update_section(storage::Connection& conn, std::string_view company_id,
                                     std::int64_t id, const SectionChanges& changes);

// NotFound "AnnualReportSection" when no section of the company has the id.
storage::Result<void> delete_section(storage::Connection& conn, std::string_view company_id,
                                     std::int64_t id);

// Sets each item's sort order in one transaction (later items win; ids of
// no section of the company change nothing); all or nothing.
storage::Result<void> reorder_sections(storage::Connection& conn, std::string_view company_id,
                                       const std::vector<SectionOrder>& items);

}  // namespace tallvane::annual_report
