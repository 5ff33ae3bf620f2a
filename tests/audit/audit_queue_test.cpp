// The audit queue: rows that wait together are written together, and a row
// the database refuses costs no other row of its batch.
#include <gtest/gtest.h>

#include "audit/audit_store.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"

namespace tallvane::audit {
namespace {

class AuditQueueTest : public testing::LedgerDbTest {
 protected:
  // Rows that queue up while the write lock is taken; every `ghost_every`th
  // names a company that does not exist (0: none does).
  void queue_rows_behind_a_writer(AuditQueue& queue, int rows, int ghost_every) {
    auto holder = pool()->acquire();
    ASSERT_TRUE(holder);
    auto tx = storage::Tx::begin(**holder, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) {
      AuditRecord record;
      record.company_id =
          ghost_every > 0 && i % ghost_every == ghost_every - 1 ? "ghost" : "default";
      record.action = "POST";
      record.entity_type = "queued";
      record.entity_id = std::to_string(i);
      queue.submit(std::move(record));
    }
  }

  std::int64_t queued_rows() {
    return count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'queued'");
  }
};

TEST_F(AuditQueueTest, RowsThatWaitTogetherAreWrittenInOneTransaction) {
  AuditQueue queue(pool());
  const auto before = pool()->write_generation();
  ASSERT_TRUE(before);
  queue_rows_behind_a_writer(queue, 40, 0);
  queue.wait_idle();
  EXPECT_EQ(queue.failures(), 0U);
  EXPECT_EQ(queued_rows(), 40);
  // The first row may have been taken alone before the others queued up.
  EXPECT_LE(*pool()->write_generation() - *before, 2U);
}

TEST_F(AuditQueueTest, ARefusedRowInABatchCostsNoOther) {
  tallvane::testing::LogCapture log("info");
  AuditQueue queue(pool());
  queue_rows_behind_a_writer(queue, 30, 10);
  queue.wait_idle();
  EXPECT_EQ(queue.failures(), 3U);
  EXPECT_EQ(queued_rows(), 27);
  EXPECT_EQ(log.lines("Audit entry not written: company=ghost action=POST").size(), 3U)
      << log.text();
}

}  // namespace
}  // namespace tallvane::audit
