/*
 * Puts SMTP settings in the test database and checks what read_smtp_config makes of them through
 * the pool. Both tests first delete the smtp_ rows of "default", so that only the rows they write,
 * or the built-in defaults, can explain the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "mailbox/smtp_config.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::mailbox {
namespace {

class SmtpConfigRead : public tallvane::testing::LedgerDbTest {
 protected:
  // Replaces a row with the same key, so a test need not know whether the setting already exists.
  void put_setting(const std::string& company, const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, key, value});
  }
};

TEST_F(SmtpConfigRead, OnlyCompanyDefaultCounts) {
  add_company("bakkerij", "Bakkerij Verhoeven");
  put_setting("bakkerij", "smtp_host", "smtp.bakkerij.test");
  exec("DELETE FROM settings WHERE company_id = 'default' AND key LIKE 'smtp_%'");
  // Only the other company has a host at this point, and it must not be used as a fallback.
  EXPECT_EQ(read_smtp_config(*pool()).host, "");

  put_setting("default", "smtp_host", "smtp.installatie.test");
  put_setting("default", "smtp_port", "+2525");
  put_setting("default", "smtp_username", "boekhouding");
  put_setting("default", "smtp_password", "sealed-value-not-for-this-reader");
  put_setting("default", "smtp_from", "");
  put_setting("default", "smtp_tls", "ssl");
  // Written after the default's port, yet 2525 must still be the one read.
  put_setting("bakkerij", "smtp_port", "2626");
  const SmtpConfig config = read_smtp_config(*pool());
  EXPECT_EQ(config.host, "smtp.installatie.test");
  EXPECT_EQ(config.port, 2525);
  EXPECT_EQ(config.username, "boekhouding");
  EXPECT_EQ(config.password, "");  // the stored secret is opened by the caller, not here
  EXPECT_EQ(config.from, "");      // an existing empty row wins over the default
  EXPECT_EQ(config.tls, SmtpTlsMode::ImplicitTls);
}

// Only the host is stored; port, sender and TLS mode come from the defaults, and the user name is
// empty.
TEST_F(SmtpConfigRead, MissingRowsTakeTheDefaults) {
  exec("DELETE FROM settings WHERE company_id = 'default' AND key LIKE 'smtp_%'");
  put_setting("default", "smtp_host", "smtp.installatie.test");
  const SmtpConfig config = read_smtp_config(*pool());
  EXPECT_EQ(config.port, 587);
  EXPECT_EQ(config.username, "");
  EXPECT_EQ(config.from, kDefaultSmtpFrom);
  EXPECT_EQ(config.tls, SmtpTlsMode::StartTls);
}

}  // namespace
}  // namespace tallvane::mailbox
