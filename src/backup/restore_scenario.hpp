// One company of a backup brought back at once as a scenario company: a new
// `companies` row marked is_scenario = 1 under the live company of the same
// id (made from the backup's name when missing), with copies of that
// company's rows copied as storage::copy_company_tables classifies them (the
// same copy as a scenario made from a live company). The image goes to a
// private working copy that is attached as `bak` to one pooled connection;
// every table is one INSERT ... SELECT of the columns both sides have, inside
// one transaction, so the scenario is there whole or not at all. The connection
// goes back with nothing attached and the copy is removed on every path.
// Thread-safety: stateless; concurrent requests use their own copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"

namespace tallvane::backup {

struct ScenarioRestore {
  std::string scenario_id;
  std::string parent_id;
  std::string label;
  std::vector<std::pair<std::string, std::int64_t>> rows_copied;  // table, rows
  // The bookings of the company a stopped long write in the backup left not
  // whole: removed whole from the copy before it was copied.
  std::vector<storage::RemovedFromCopy> removed_bookings;
};

// The whole restore of `source_id` from the opened `image` of the backup
// `filename` (as the request named it).
storage::Result<ScenarioRestore> restore_company_as_scenario(storage::Pool& pool,
                                                             const std::string& image,
                                                             std::string_view filename,
                                                             std::string_view source_id,
                                                             const core::Clock& clock);

}  // namespace tallvane::backup
