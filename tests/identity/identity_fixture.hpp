// Fixture for the identity tests: a fresh migrated and seeded database
// (companies "default", "acme" and "beta" with their built-in groups), users
// with memberships, and a manual clock. No server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::identity::testing {

class IdentityDbTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override;

  // A user with memberships (company, built-in group name) and company links.
  void add_user(const std::string& id, std::vector<std::pair<std::string, std::string>> groups,
                std::vector<std::string> companies = {}, bool active = true);

  core::ManualClock clock_;
};

}  // namespace tallvane::identity::testing
