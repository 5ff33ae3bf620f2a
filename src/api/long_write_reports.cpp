#include "api/long_write_reports.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/route_patterns.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api {

namespace {

constexpr RoutePattern kFigureReports[] = {
    {"GET", "/api/v1/reports/", true},
    {"POST", "/api/v1/custom-reports/run"},
    {"POST", "/api/v1/custom-reports/preview"},
    {"GET", "/api/v1/custom-reports/dashboard"},
    {"GET", "/api/v1/custom-reports/dashboard-data"},
    {"GET", "/api/v1/annual-report/generate"},
    {"GET", "/api/v1/annual-report/pdf"},
    {"GET", "/api/v1/annual-report/multi-year"},
    {"GET", "/api/v1/annual-report/capital-mutations"},
    {"GET", "/api/v1/ledger/balance"},
    {"GET", "/api/v1/vat/icp"},
    {"GET", "/api/v1/vat/icp/csv"},
};

// The refusal while a long write of `company` is registered (in this
// process or another); none when none is, or when that cannot be read (the
// report then meets the database as it is).
std::optional<storage::DomainError> long_write_of(const AppState& state,
                                                  const std::string& company) {
  auto conn = state.db->acquire();
  if (!conn) return std::nullopt;
  auto refused = storage::refuse_while_long_write(**conn, company);
  if (refused || !storage::is_long_write_refusal(refused.error())) return std::nullopt;
  return std::move(refused.error());
}

}  // namespace

bool is_figure_report(std::string_view method, std::string_view path) {
  return matches_route(kFigureReports, method, path);
}

http::Layer long_write_reports_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    if (!state->db || !is_figure_report(request.method, request.path)) return next(request);
    const AuthIdentity* caller = identity_of(request);
    // A caller not admitted to the company is refused by the route itself.
    if (caller == nullptr || caller->checked_company.empty()) return next(request);
    const std::string company = caller->checked_company;
    if (auto running = long_write_of(*state, company)) return error_response(std::move(*running));
    const std::uint64_t begun = storage::long_writes_begun(company);
    http::Response answer = next(request);
    if (answer.status < 200 || answer.status >= 300) return answer;
    // A write that began while the report read may have shown part of itself.
    if (auto running = long_write_of(*state, company)) return error_response(std::move(*running));
    if (storage::long_writes_begun(company) != begun) {
      const std::optional<storage::RunningLongWrite> last =
          storage::last_long_write_begun(company);
      return error_response(storage::DomainError::long_write_running(
          company, last ? last->kind : std::string(), last ? last->started_at : std::string()));
    }
    return answer;
  };
}

}  // namespace tallvane::api
