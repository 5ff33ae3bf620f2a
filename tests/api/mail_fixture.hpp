// The API test fixture for routes that send mail: one real SMTP server (the
// recording aiosmtpd) per suite and a fresh master key per test, so secret
// settings such as the SMTP password are stored sealed as in production.
#pragma once

#include <memory>
#include <string>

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

  // The installation's SMTP settings pointing at one listener of the test
  // server, with the password stored sealed as the server keeps it.
  void use_smtp(const std::string& listener = "plain") {
    put_setting("default", "smtp_host", "127.0.0.1");
    put_setting("default", "smtp_port", std::to_string(smtp_->port(listener)));
    put_setting("default", "smtp_tls", "none");
    put_setting("default", "smtp_username", tallvane::testing::SmtpTestServer::kUser);
    put_setting("default", "smtp_from", "Tallvane <boeken@tallvane.test>");
    ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "smtp_password",
                                             tallvane::testing::SmtpTestServer::kPassword));
  }

  static inline std::unique_ptr<tallvane::testing::SmtpTestServer> smtp_;
};

}  // namespace tallvane::api::testing
