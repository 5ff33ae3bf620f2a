// The installation switch that lets integrations aim at a test service
// (`mock_base_url`): off unless an administrator turns it on, so the tests
// that talk to stand-ins on 127.0.0.1 turn it on in their fixtures.
// Header only.
#pragma once

#include <gtest/gtest.h>

#include "integrations/base_url.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace tallvane::testing {

inline void allow_test_services(storage::Connection& db, bool allowed = true) {
  ASSERT_TRUE(storage::setting_put(db, storage::kDefaultCompany,
                                   std::string(integrations::kMockBaseUrlAllowedSetting),
                                   allowed ? "true" : "false", std::nullopt));
}

}  // namespace tallvane::testing
