#include "storage/group_commit.hpp"

#include <utility>

#include "storage/db.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::storage {

Result<void> GroupCommit::run(Pool& pool, const Work& work) {
  // A long write of the caller's company is waited for here, before the
  // shared transaction: its leader never waits on behalf of the others.
  const LongWriteWaited waited_first;
  Entry me;
  me.work = &work;
  if (const std::string* company = CompanyWriteScope::current()) me.company = *company;
  std::unique_lock lock(mu_);
  waiting_.push_back(&me);
  // Wait while another caller commits; it may take this work along.
  finished_.wait(lock, [&] { return me.result.has_value() || !committing_; });
  if (me.result) return *std::move(me.result);
  // No commit under way: this caller commits what waits, its own work first
  // among them.
  committing_ = true;
  std::vector<Entry*> batch = std::exchange(waiting_, {});
  lock.unlock();
  commit_batch(pool, batch);
  lock.lock();
  committing_ = false;
  lock.unlock();
  finished_.notify_all();
  return *std::move(me.result);
}

void GroupCommit::commit_batch(Pool& pool, const std::vector<Entry*>& batch) {
  // The results are handed out only after the commit: a waiter that saw its
  // result early could answer for a row that is not stored yet.
  std::vector<Result<void>> outcomes;
  outcomes.reserve(batch.size());
  auto pooled = pool.acquire();
  if (!pooled) {
    outcomes.assign(batch.size(), std::unexpected(pooled.error()));
  }
  std::optional<Tx> tx_open;
  // The callers waited for their companies' long writes before they came.
  const NoLongWriteWait waited;
  if (pooled) {
    auto tx = Tx::begin(**pooled, Tx::Mode::Immediate);
    if (!tx) {
      outcomes.assign(batch.size(), std::unexpected(tx.error()));
    } else {
      tx_open.emplace(std::move(*tx));
    }
  }
  if (tx_open) {
    Connection& conn = **pooled;
    for (Entry* entry : batch) {
      if (auto saved = conn.execute("SAVEPOINT group_commit_work"); !saved) {
        outcomes.emplace_back(std::unexpected(saved.error()));
        continue;
      }
      Result<void> outcome = [&] {
        // A refusal names the company of the caller whose work it is.
        std::optional<CompanyWriteScope> writes_for;
        if (entry->company) writes_for.emplace(*entry->company);
        return (*entry->work)(conn);
      }();
      if (outcome) {
        if (auto released = conn.execute("RELEASE group_commit_work"); !released) {
          outcome = std::unexpected(released.error());
        }
      } else {
        (void)conn.execute("ROLLBACK TO group_commit_work");
        (void)conn.execute("RELEASE group_commit_work");
      }
      outcomes.push_back(std::move(outcome));
    }
    if (auto committed = tx_open->commit(); !committed) {
      for (Result<void>& outcome : outcomes) {
        if (outcome) outcome = std::unexpected(committed.error());
      }
    }
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(outcomes[i]);
}

}  // namespace tallvane::storage
