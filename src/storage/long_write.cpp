// The LongWrite class: its registration (begin, one per company), its
// slices (yield, pause, resume, in_batches), its end (finish, whose undo
// records are then garbage) and its failure (fail: the way back). What it
// records lives in long_write_records.cpp, the way back in
// long_write_undo.cpp.
#include "storage/long_write.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/long_write_internal.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::storage {

LongWrite::LongWrite(Connection* conn, std::string id, WriteSlices slices)
    : conn_(conn),
      id_(std::move(id)),
      active_(std::make_unique<ActiveCompanyBuild>(id_)),
      slices_(std::move(slices)) {}

LongWrite::LongWrite(LongWrite&& o) noexcept
    : conn_(o.conn_),
      id_(std::move(o.id_)),
      active_(std::move(o.active_)),
      slices_(std::move(o.slices_)),
      captures_(std::move(o.captures_)) {
  o.conn_ = nullptr;
  o.slices_.reset();
}

LongWrite::~LongWrite() { release(); }

void LongWrite::release() {
  if (conn_ == nullptr) return;
  note_long_write_ended(id_);
  slices_.reset();
  drop_captures();
  active_.reset();
  conn_ = nullptr;
}

Result<LongWrite> LongWrite::begin(Connection& conn, std::string_view company_id,
                                   std::string_view kind, std::chrono::milliseconds wait,
                                   std::string_view waiter) {
  const NoLongWriteWait waits_here;
  const std::string company(company_id);
  // In line behind the company's writes that came first; a thread that runs
  // one of the company itself waits for no one (it is refused below).
  std::optional<LongWriteLinePlace> place;
  if (!running_long_write_of(company) || long_write_to_await(company, &conn)) {
    place.emplace(company, std::string(waiter));
  }
  // A running write of the company is waited for as any write of the
  // company waits for it, or for `wait` when that is longer, and as long for
  // each write ahead in the line; this loop waits itself, with no turn held.
  const std::size_t ahead =
      std::clamp<std::size_t>(place ? place->writes_ahead(&conn) : 0, 1, kLongWritesWaitedFor);
  const auto until = long_write_detail::Clock::now() +
                     std::max(wait, long_write_share_of(conn.write_wait())) *
                         static_cast<std::int64_t>(ahead);
  // The reads' turn is a person's: it may take longer than a short bound.
  const auto reads_until = std::max(until, long_write_detail::Clock::now() + kReadTurnsMost);
  // Refused for the writes it waited for, it keeps its place for its waiter.
  const auto refused = [&place](DomainError error) -> Result<LongWrite> {
    if (place && error.stopped.empty()) place->keep();
    return std::unexpected(std::move(error));
  };
  // The write this one waited behind: its refusal is this one's.
  std::optional<RunningLongWrite> behind;
  for (;;) {
    if (long_write_to_await(company, &conn)) behind = running_long_write_of(company);
    if (place && !place->first() && !behind) behind = last_long_write_begun(company);
    // With none of the company running and the writes that came first
    // begun, the reads its last write refused have their turn first,
    // within this write's bound for them.
    const bool turn =
        place ? place->await_turn(until, &conn) : await_long_write(company, until, &conn);
    if (!turn && place && !place->first() && !long_write_to_await(company, &conn)) {
      // The bound passed while writes that came first had not begun.
      RunningLongWrite first = behind.value_or(RunningLongWrite{});
      return refused(DomainError::long_write_running(company, first.kind, first.started_at));
    }
    if (turn && await_read_turns(company, reads_until) && !behind) {
      behind = last_long_write_begun(company);
    }
    // Having waited, the write turn is one write's wait from now: the
    // request's own bound passed while it stood in this line.
    std::optional<WriteDeadline> turn_bound;
    if (behind) turn_bound.emplace(long_write_detail::Clock::now() + conn.write_wait());
    auto slices = WriteSlices::begin(conn);
    if (!slices) {
      if (behind && is_storage_busy(slices.error())) {
        return refused(DomainError::long_write_running(company, behind->kind, behind->started_at));
      }
      return std::unexpected(std::move(slices.error()));
    }
    auto running = conn.query_one(
        "SELECT kind, started_at, stopped FROM long_writes WHERE company = ?1", {company});
    if (!running) return std::unexpected(std::move(running.error()));
    if (!*running) {
      std::string id = "lw-" + core::new_uuid_v4();
      auto registered = conn.query_one(
          "INSERT INTO long_writes (id, company, kind, owner) VALUES (?1, ?2, ?3, ?4) "
          "RETURNING started_at",
          {id, company, std::string(kind), long_write_detail::this_process_owner()});
      if (!registered) return std::unexpected(std::move(registered.error()));
      if (auto owned = slices->own_long_write(id); !owned) return std::unexpected(owned.error());
      note_long_write_started(RunningLongWrite{id, company, std::string(kind),
                                               *registered ? (*registered)->str(0) : std::string()},
                              &conn);
      return LongWrite(&conn, std::move(id), std::move(*slices));
    }
    const Row& found = **running;
    // A stopped one waits for an administrator, and one of this thread's
    // own for nothing that can end meanwhile. One this process does not
    // run (another process's, or one a stop left to the sweep) is waited
    // for only by a caller that asked a wait of its own.
    const bool awaited = long_write_to_await(company, &conn);
    const bool polled = !awaited && wait.count() > 0 && !running_long_write_of(company);
    if (!found.is_null(2) || long_write_detail::Clock::now() >= until || (!awaited && !polled)) {
      return refused(DomainError::long_write_running(
          company, found.str(0), found.str(1), found.is_null(2) ? std::string() : found.str(2)));
    }
    // The slice goes back unused; the running write goes on meanwhile.
    std::optional<WriteSlices> giving_back(std::move(*slices));
    giving_back.reset();
    // Another process's write has no note here to wait on.
    if (!awaited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<void> LongWrite::yield() { return slices_->yield(); }

Result<void> LongWrite::pause() {
  if (auto committed = slices_->finish(); !committed) return committed;
  slices_.reset();
  notify_write_slice_observer();
  return {};
}

Result<void> LongWrite::resume() {
  auto slices = WriteSlices::begin(*conn_);
  if (!slices) return std::unexpected(std::move(slices.error()));
  if (auto owned = slices->own_long_write(id_); !owned) return std::unexpected(owned.error());
  slices_.emplace(std::move(*slices));
  return {};
}

Result<std::int64_t> LongWrite::in_batches(
    std::size_t count, const std::function<Result<std::int64_t>(std::size_t, std::size_t)>& step) {
  std::int64_t batch = 256;
  std::int64_t total = 0;
  for (std::size_t begin = 0; begin < count;) {
    const std::size_t end = std::min(count, begin + static_cast<std::size_t>(batch));
    const auto start = long_write_detail::Clock::now();
    auto changed = step(begin, end);
    if (!changed) return std::unexpected(std::move(changed.error()));
    total += *changed;
    begin = end;
    if (auto yielded = yield(); !yielded) return std::unexpected(yielded.error());
    batch = next_slice_batch(batch, long_write_detail::Clock::now() - start);
  }
  return total;
}

Result<void> LongWrite::finish(const std::function<Result<void>(Connection&)>& reveal) {
  // The captures stay until the end (release): what the reveal writes is
  // garbage once the registration goes with it.
  if (reveal) {
    if (auto shown = reveal(*conn_); !shown) return shown;
  }
  if (auto gone = conn_->execute("DELETE FROM long_writes WHERE id = ?1", {id_}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  slices_->ends_long_write();
  if (auto committed = slices_->finish(); !committed) return committed;
  slices_.reset();
  // The writes that waited for this one go on now, beside the clean-up.
  note_long_write_ended(id_);
  // The outcome stands; its undo records are garbage now, the sweep's if
  // this fails.
  if (auto cleared = long_write_detail::unwind(*conn_, id_, false); !cleared) {
    core::log::get("tallvane::storage")
        .warn("Could not delete the undo records of long write '{}': {}", id_,
              cleared.error().display());
  }
  release();
  return {};
}

DomainError LongWrite::fail(DomainError error) {
  if (conn_ == nullptr) return error;
  // The open slice goes whole; what committed slices did is set back, with
  // nothing captured of the setting back.
  slices_.reset();
  drop_captures();
  if (auto undone = long_write_detail::unwind(*conn_, id_, true); !undone) {
    core::log::get("tallvane::storage")
        .warn("Could not set back long write '{}' after '{}': {}; the sweep will", id_,
              error.display(), undone.error().display());
  }
  release();
  return error;
}

}  // namespace tallvane::storage
