#include "checks/anomaly_finder.hpp"

namespace tallvane::checks {

std::int64_t finding_transaction_id(const AnomalyFinding& finding) {
  return std::visit([](const auto& f) { return f.transaction_id; }, finding);
}

}  // namespace tallvane::checks
