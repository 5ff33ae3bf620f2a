// The built-in annual-report layout of a legal form (legal_forms.hpp's 23
// sections and seven texts, bundled), and applying it to a company that has
// no sections yet.
// Thread-safety: pure functions, and one over the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "annual_report/legal_forms.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

struct AnnualReportTemplate {
  const std::array<TemplateSection, 23>& sections;
  std::array<ReportText, 7> texts;
};

// For a code that is not a legal form the four worded texts are empty.
AnnualReportTemplate annual_report_template_table(std::string_view legal_form);

struct AppliedTemplate {
  std::int64_t sections_created = 0;
  std::int64_t texts_created = 0;
};

// Writes the template's sections (sort orders 10, 20, ... per parent) and
// texts (replacing stored ones of the same keys) into the company, all or
// nothing. Validation (invalid_legal_form_message) for an unknown form, then
// AlreadyExists "AnnualReportTemplate" with the company id when the company
// has a section: the count is taken inside the write transaction, so of two
// concurrent applies one writes and the other is refused.
storage::Result<AppliedTemplate> apply_annual_report_template(storage::Connection& conn,
                                                              std::string_view company_id,
                                                              std::string_view legal_form);

}  // namespace tallvane::annual_report
