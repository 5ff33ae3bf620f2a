// What the provider tests through the server share: two people confirming a
// draft at the same moment, and the booking a provider's event became, read
// line by line, so each test states its figures by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::api::testing {

// Runs `confirm(0)` and `confirm(1)` at once (two people); their statuses, sorted.
inline std::vector<int> confirm_twice_at_once(const std::function<int(int person)>& confirm) {
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> people;
  for (int i = 0; i < 2; ++i) {
    people.emplace_back([&, i] { statuses[i] = confirm(i); });
  }
  for (std::thread& t : people) t.join();
  std::sort(statuses.begin(), statuses.end());
  return statuses;
}

// The booking of the event `external_id` of integration `integration_id`
// (empty: any integration of `company_id`): "journal date", then one
// "account amount side" per line in line order, with " relation invoice"
// ("-" for none) after each when `with_references`.
inline std::vector<std::string> event_booking_lines(storage::Connection& db,
                                                    const std::string& company_id,
                                                    const std::string& integration_id,
                                                    const std::string& external_id,
                                                    bool with_references = false) {
  std::vector<std::string> out;
  auto tx = db.query_one(
      "SELECT t.id, t.journal_id || ' ' || t.date FROM integration_events e JOIN transactions t "
      "ON t.company_id = e.company_id AND t.id = e.transaction_id WHERE e.company_id = ?1 AND "
      "(?2 = '' OR e.integration_id = ?2) AND e.external_id = ?3",
      {company_id, integration_id, external_id});
  EXPECT_TRUE(tx && *tx) << external_id << " is not booked";
  if (!tx || !*tx) return out;
  out.push_back((*tx)->str(1));
  const std::string references =
      with_references ? " || ' ' || COALESCE(relation_id, '-') || ' ' || COALESCE(invoice_ref, '-')"
                      : "";
  auto lines = db.query("SELECT account_id || ' ' || amount || ' ' || debit_credit" + references +
                            " FROM transaction_lines WHERE company_id = ?1 AND transaction_id = "
                            "?2 ORDER BY line_nr",
                        {company_id, (*tx)->int64(0)});
  EXPECT_TRUE(lines);
  if (lines) {
    for (const storage::Row& r : *lines) out.push_back(r.str(0));
  }
  return out;
}

}  // namespace tallvane::api::testing
