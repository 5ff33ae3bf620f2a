#include <gtest/gtest.h>

#include <memory>

#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web/loops.hpp"

namespace tallvane::web {
namespace {

// The server's mailbox pass is the real sweep: it reads each company's own
// switch and interval (the stand-in always asked for 15 minutes).
TEST(MailboxSweep, TheServersPassPollsTheEnabledCompaniesAndReturnsTheirInterval) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::copy_migrated_database(dir.path() / "sweep.db"));
  auto pool = storage::connect_database("sqlite:" + (dir.path() / "sweep.db").string());
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  for (const char* sql :
       {"INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'D'), ('acme', 'A')",
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
        "('default', 'mailbox_enabled', 'true'), ('default', 'mailbox_poll_interval_minutes', "
        "'2'), ('acme', 'mailbox_enabled', 'true'), ('acme', 'mailbox_poll_interval_minutes', "
        "'4')"}) {
    ASSERT_TRUE((*conn)->execute(sql)) << sql;
  }
  LoopInputs in;
  in.db = *pool;
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  testing::LogCapture log;
  EXPECT_EQ(in.sweeps->mailbox(in), 2);
  // Neither mailbox is configured: both are visited, nothing is fetched.
  EXPECT_TRUE(log.contains("mailbox_loop: company=acme fetched=0 saved=0")) << log.text();
  EXPECT_TRUE(log.contains("mailbox_loop: company=default fetched=0 saved=0")) << log.text();

  // With default switched off, its interval no longer counts.
  ASSERT_TRUE(
      (*conn)->execute("UPDATE settings SET value = 'false' WHERE company_id = 'default' AND key = "
                       "'mailbox_enabled'"));
  EXPECT_EQ(in.sweeps->mailbox(in), 4);
}

}  // namespace
}  // namespace tallvane::web
