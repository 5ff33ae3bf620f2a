// tallvane::testing::run_behind_write_lock — for tests of what a change sees
// when another connection commits while the change waits for the write lock:
// runs `change` on `waiter` in a thread of its own, waits until it finds the
// write lock taken (the caller's open write transaction on another connection
// holds it; the change waits in the pool's line for the write turn, or in
// SQLite's busy handler), then runs `release` (which commits or rolls back that
// transaction) and waits for `change` to end. A change that never waited
// fails the test. One call at a time per connection.
#pragma once

#include <functional>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::testing {

void run_behind_write_lock(storage::Connection& waiter,
                           const std::function<void(storage::Connection&)>& change,
                           const std::function<void()>& release, std::string_view name);

}  // namespace tallvane::testing
