// The callers of the collaboration routes' per-caller table: companies A
// ("Bouwcentrum Noord BV") and B ("Bakkerij De Korenschoof BV"), each with a
// booked year; in A a user of each built-in group with a session (`Admin` and
// `Boekhouder` also accountants in `default`) and a `Klant` without a link to
// A; in B a `Klant` and an `Admin`; API keys bound to A of A's `Klant`,
// `Boekhouder`, `Admin` and `Api`, and one bound to B of B's `Admin`. A test
// fixture derives from CollaborationApiTest, calls add_collaboration_callers()
// before or after start(), and sends as callers()[name]. dump_tables() gives
// every row of the named tables as text, so a refused write can be shown to
// have changed nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api_fixture.hpp"

namespace tallvane::api::testing {

inline constexpr std::string_view kCollabCompanyA = "bouwcentrum";
inline constexpr std::string_view kCollabCompanyB = "korenschoof";

struct CollaborationCaller {
  std::string name;     // "Admin", "Boekhouder", "Readonly", "Api", "Klant" (of A),
                        // "Klant unlinked", "Klant of B", "Admin of B", "Klant key",
                        // "Boekhouder key", "Admin key", "Api key", "Admin of B key"
  std::string user_id;  // the user it acts as
  std::string company;  // the company the user belongs to
  http::Headers headers;
};

class CollaborationApiTest : public ApiTest {
 protected:
  // Companies A and B with their books, the users, sessions and keys.
  void add_collaboration_callers();

  const std::vector<CollaborationCaller>& callers() const { return callers_; }
  // The caller of that name; fails the test when there is none.
  const CollaborationCaller& caller(std::string_view name) const;

  // The first sales booking of the company (journal VERK).
  std::int64_t first_invoice_id(std::string_view company);

  // Every row of each table in rowid order, one line per row, each value
  // quoted as SQLite quotes it.
  std::string dump_tables(const std::vector<std::string>& tables);

  // send() as `c`, with `json` as body when given.
  http::ClientResponse as_caller(const CollaborationCaller& c, const std::string& method,
                                 const std::string& target, std::optional<std::string> json = {});

 private:
  std::vector<CollaborationCaller> callers_;
};

}  // namespace tallvane::api::testing
