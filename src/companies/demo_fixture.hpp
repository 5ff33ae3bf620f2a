// demo fixture — a fixed, small Dutch demo administration loaded into one
// company: nine ledger accounts, four journals, four relations, nine bookings
// dated in the current UTC year and one monthly recurring booking template.
// Accounts, journals, relations and the template are written only when
// missing; a booking only when the company has no booking of that journal,
// date and description yet, so loading twice in a year stores each once. With `wipe_existing` the
// company's books (bookings, templates, relations, journals, accounts) are
// removed first. The whole run — wipe included — is one BEGIN IMMEDIATE
// transaction: it loads completely or leaves the company as it was.
// Thread-safety: stateless; REQUIRES the connection to hold no transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace tallvane::companies {

// Rows this run created; rows skipped because they existed are not counted.
struct DemoSeedSummary {
  std::uint32_t accounts = 0;
  std::uint32_t journals = 0;
  std::uint32_t relations = 0;
  std::uint32_t transactions = 0;
  std::uint32_t templates = 0;
  friend bool operator==(const DemoSeedSummary&, const DemoSeedSummary&) = default;
};

// `company_id` is used unchanged: the caller has resolved it and checked the
// user's access. The booking year and the template's next run date come from
// `clock`'s UTC date.
storage::Result<DemoSeedSummary> load_demo_fixture(storage::Connection& conn,
                                                   std::string_view company_id, bool wipe_existing,
                                                   const core::Clock& clock);

}  // namespace tallvane::companies
