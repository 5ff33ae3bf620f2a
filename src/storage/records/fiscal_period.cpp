/*
 * Converts a fiscal period to JSON, from JSON and from a database row. Dates travel as text in all
 * three, and the status as its variant name. The row reader stops at the first problem and returns
 * a Storage error; a FiscalPeriod comes back only when every column was read and both dates
 * parsed.
 */
#include "storage/records/fiscal_period.hpp"

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const FiscalPeriod& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the member order in
  // the output.
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["fiscal_year"] = r.fiscal_year;
  j["period_number"] = r.period_number;
  j["description"] = r.description;
  j["start_date"] = r.start_date.to_string();
  j["end_date"] = r.end_date.to_string();
  j["status"] = std::string(to_string(r.status));
}

core::json::Result<FiscalPeriod> read_json(core::json::Value v, core::json::Tag<FiscalPeriod>) {
  FiscalPeriod r;
  core::json::RecordReader reader("FiscalPeriod");
  // These calls only tie member names to fields of r; the JSON value is first handed over in
  // read(v, r).
  reader.required("company_id", r.company_id);
  reader.required("fiscal_year", r.fiscal_year);
  reader.required("period_number", r.period_number);
  reader.required("description", r.description);
  reader.required("start_date", r.start_date, read_date_json);
  reader.required("end_date", r.end_date, read_date_json);
  reader.required("status", r.status);
  return reader.read(v, r);
}

// The order of the checks decides which error a row with several problems reports: status first,
// then the other columns, and the date texts last. A row with a missing description and a
// malformed start_date reports the description.
Result<FiscalPeriod> fiscal_period_from_row(const Row& row) {
  auto status_text = columns::required_text(row, "status");
  if (!status_text) return fail(status_text.error());
  auto status = period_status_from(*status_text);
  if (!status) {
    return fail(DomainError::storage(fmt::format("Invalid period status: {}", *status_text)));
  }
  FiscalPeriod r;
  r.status = *status;

  auto start = columns::required_text(row, "start_date");
  if (!start) return fail(start.error());
  auto end = columns::required_text(row, "end_date");
  if (!end) return fail(end.error());
  auto period = columns::required_int(row, "period_number");
  if (!period) return fail(period.error());
  // Keeps the low 8 bits without a range check: 12 stays 12, while 257 (256 + 1) becomes 1.
  r.period_number = columns::low_byte(*period);
  auto year = columns::required_int(row, "fiscal_year");
  if (!year) return fail(year.error());
  r.fiscal_year = static_cast<std::int32_t>(*year);
  auto company = columns::required_text(row, "company_id");
  if (!company) return fail(company.error());
  r.company_id = std::move(*company);
  auto description = columns::required_text(row, "description");
  if (!description) return fail(description.error());
  r.description = std::move(*description);

  auto start_date = columns::parse_date(*start);
  if (!start_date) {
    // Carries the reason from parse_date, as in "Invalid date: trailing input", but neither the
    // column name nor the text.
    return fail(DomainError::storage(fmt::format("Invalid date: {}", start_date.error())));
  }
  auto end_date = columns::parse_date(*end);
  if (!end_date)
    return fail(DomainError::storage(fmt::format("Invalid date: {}", end_date.error())));
  r.start_date = *start_date;
  r.end_date = *end_date;
  return r;
}

}  // namespace tallvane::storage
