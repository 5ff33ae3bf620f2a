// Start-up seals TOTP secrets an older version left in clear: through the real
// executable, a secret written in clear before a start is sealed by it and
// still completes a sign-in with its codes afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/password.hpp"
#include "core/totp.hpp"
#include "storage/db.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

class TotpSealingStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { work_ = root_.mkdir("work"); }

  testing::ProcessOptions server_options() const {
    return testing::ProcessOptions{
        testing::tallvane_binary(), work_, {{"PORT", std::to_string(port_)}}, std::nullopt};
  }
  std::unique_ptr<storage::Connection> open_database() const {
    auto conn = storage::Connection::open((work_ / "data" / "tallvane.db").string());
    EXPECT_TRUE(conn);
    return conn ? std::move(*conn) : nullptr;
  }
  testing::HttpAnswer post(const std::string& target, const nlohmann::json& body) const {
    return testing::http_request(port_, "POST", target, {{"content-type", "application/json"}},
                                 body.dump());
  }

  testing::TempDir root_;
  fs::path work_;
  std::uint16_t port_ = testing::free_loopback_port();
};

TEST_F(TotpSealingStartupTest, AClearSecretIsSealedAtStartAndStillGivesWorkingCodes) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  {
    testing::TallvaneProcess first(server_options());
    ASSERT_TRUE(first.wait_for_log("Open http://")) << first.standard_error();
    EXPECT_EQ(first.stop(), 0);
  }
  {
    auto db = open_database();
    ASSERT_TRUE(db);
    auto hash = core::hash_password("juist-wachtwoord");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(db->execute(
        "INSERT INTO users (id, username, password_hash, display_name, role, totp_secret, "
        "totp_enabled) VALUES ('u1', 'carol', ?1, 'Carol', 'Boekhouder', ?2, 1)",
        {*hash, secret}));
  }

  testing::TallvaneProcess again(server_options());
  ASSERT_TRUE(again.wait_for_log("Open http://")) << again.standard_error();
  // The line comes just before the socket listens: on a busy machine the
  // first sign-in could find nothing there yet.
  ASSERT_TRUE(testing::wait_for_port(port_));
  {
    auto db = open_database();
    ASSERT_TRUE(db);
    auto row = db->query_one("SELECT totp_secret FROM users WHERE id = 'u1'");
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->str(0).starts_with("sealed:v1:")) << (*row)->str(0);
  }

  auto first_step =
      post("/api/v1/auth/login", {{"username", "carol"}, {"password", "juist-wachtwoord"}});
  ASSERT_EQ(first_step.status, 200) << first_step.body;
  const auto pending = nlohmann::json::parse(first_step.body);
  ASSERT_EQ(pending["status"], "requires_2fa");
  auto code = core::current_totp_code(secret);
  ASSERT_TRUE(code);
  auto second_step =
      post("/api/v1/auth/totp/login", {{"session_id", pending["session_id"]}, {"code", *code}});
  EXPECT_EQ(second_step.status, 200) << second_step.body;
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace tallvane::web
