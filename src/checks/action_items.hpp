// The dashboard's to-do list of one company: eight fixed checks, examined in
// a fixed order (unbooked bank lines, waiting mail, open questions, flagged
// bookings, old open periods, an old year not closed, an unfiled VAT return,
// a bank account without recent bookings), each giving at most one item,
// then sorted with the most pressing first. Nothing is stored; a check whose
// read fails only gives no item. Dates come from the clock's local day.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

struct ActionItem {
  std::string type;
  std::string severity;               // "urgent", "attention" or "info"
  std::optional<std::int64_t> count;  // none: the answer has no `count` key
  std::string title_key;              // "action.<type>.title"
  core::json::Json title_params;      // an object, in the order the title names them
  std::string action_url;
  bool expandable = false;
};

// Stable: severity rank (urgent, attention, anything else), then the count
// descending with no count as 0; equal items keep their order.
void sort_action_items(std::vector<ActionItem>& items);

class RecentAnomalyScans;

// The company's items, sorted. With `scans` (and `db`, the pool `conn` is
// of), the anomaly count comes from a scan of a moment ago when nothing was
// written since.
std::vector<ActionItem> list_action_items(storage::Connection& conn, std::string_view company_id,
                                          const core::Clock& clock,
                                          RecentAnomalyScans* scans = nullptr,
                                          const storage::Pool* db = nullptr);

}  // namespace tallvane::checks
