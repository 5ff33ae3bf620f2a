// The API test fixture for routes that send mail: one real SMTP server (the
// recording aiosmtpd) per suite and a fresh master key per test, so secret
// settings such as the SMTP password are stored sealed as in production.
#pragma once

#include <memory>

#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/smtp_test_server.hpp"

namespace tallvane::api::testing {

class MailApiTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { smtp_ = std::make_unique<tallvane::testing::SmtpTestServer>(); }
  static void TearDownTestSuite() { smtp_.reset(); }

  void SetUp() override {
    ApiTest::SetUp();
    auto key = core::random_array<32>();
    ASSERT_TRUE(key);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
  }
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }

  static inline std::unique_ptr<tallvane::testing::SmtpTestServer> smtp_;
};

}  // namespace tallvane::api::testing
