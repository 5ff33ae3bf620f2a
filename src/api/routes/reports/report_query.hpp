// report query — what every report route reads first: the common query
// record of the financial reports, and the one access check of the reports
// (company access and `report.view`).
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::reports {

// A report "as at" `date`, or over `from`..`to`, of a fiscal year. A report
// that uses a date refuses one that does not read ("error.invalid_date" with
// the field), never putting a default in its place.
struct ReportQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

core::query::Result<ReportQuery> read_report_query(std::string_view raw);

// The company named (none or blank: "default"), checked for access and
// `report.view`; a refusal comes as its error answer.
std::expected<std::string, http::Response> viewable_company(
    const AppState& state, const http::Request& request, const std::optional<std::string>& named);

}  // namespace tallvane::api::routes::reports
