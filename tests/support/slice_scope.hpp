// Long writes in tests: every yield of a sliced write commits, and
// `observer` runs between the slices (to write in between, or to stop the
// write by throwing StopHere); both are put back when the scope ends.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "storage/company_build.hpp"

namespace tallvane::testing {

class SliceScope {
 public:
  explicit SliceScope(std::function<void()> observer) {
    storage::set_write_slice_budget(std::chrono::milliseconds(0));
    storage::set_write_slice_observer(std::move(observer));
  }
  ~SliceScope() {
    storage::set_write_slice_observer(nullptr);
    storage::set_write_slice_budget(storage::kWriteSliceBudget);
  }
  SliceScope(const SliceScope&) = delete;
  SliceScope& operator=(const SliceScope&) = delete;
};

// Thrown by an observer to stop a long write where a crash would.
struct StopHere {};

}  // namespace tallvane::testing
