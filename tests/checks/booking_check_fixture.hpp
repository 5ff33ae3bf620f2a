// The booking checks' tests: the small company of LedgerTest with the years
// 2023 and 2025 opened too, so history may lie a year either side of 2024;
// a check run on a booking with its warnings as JSON, as the create answer
// writes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "checks/booking_checks.hpp"
#include "core/json.hpp"
#include "journal/journal_service.hpp"
#include "storage/periods_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::checks::testing {

using check_json = nlohmann::ordered_json;

class BookingCheckTest : public tallvane::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (HasFatalFailure()) return;
    for (std::int32_t year : {2023, 2025}) {
      auto opened = storage::ensure_fiscal_periods(db(), tallvane::testing::kCompany, year);
      ASSERT_TRUE(opened) << opened.error().display();
    }
  }

  // Stores `t`; its number.
  std::int64_t store(const storage::Transaction& t) {
    auto id = journal::create_transaction(db(), t);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  // What `check` finds for `t` as the booking numbered `id` (0: not stored).
  check_json run(const Check& check, const storage::Transaction& t, std::int64_t id = 0) {
    journal::CheckContext input{id, pool().get(), std::string(tallvane::testing::kCompany), t};
    input.transaction.id = id;
    check_json out = check_json::array();
    for (const journal::CheckWarning& w : check.run(input)) {
      check_json j;
      to_json(j, w);
      out.push_back(std::move(j));
    }
    return out;
  }

  // The day `days` after `day` (before it when negative), as "%Y-%m-%d".
  static std::string shifted(std::string_view day, std::int64_t days) {
    auto d = tallvane::testing::date(day).add_days(days);
    EXPECT_TRUE(d);
    return d ? d->to_string() : std::string();
  }
};

}  // namespace tallvane::checks::testing
