#include "web/loops.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "backup/backup_files.hpp"
#include "booking_templates/recurring_run.hpp"
#include "checks/ledger_integrity.hpp"
#include "core/logging.hpp"
#include "integrations/loop_pass.hpp"
#include "mailbox/mail_vat_deadline.hpp"
#include "mailbox/mail_weekly_summary.hpp"
#include "mailbox/mailbox_poll.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"
#include "vat/return_status.hpp"
#include "web/backup_sweep.hpp"

namespace tallvane::web {

namespace {

constexpr std::string_view kTarget = "tallvane";

// Each start of a loop body is a task with an id of its own, named in the
// supervisor's fault line.
std::atomic<std::uint64_t> next_task_id{1};

milliseconds minutes(std::int64_t n) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::minutes(n));
}

void debug_pass(std::string_view loop, std::string_view what) {
  core::log::get(kTarget).debug("{}: {} is not available in this build; pass skipped", loop, what);
}

// first wait, then pass + pause for ever; returns when stopped.
void periodic(const LoopControl& ctl, milliseconds first_wait, milliseconds pause,
              const std::function<void()>& pass) {
  if (first_wait.count() > 0 && !ctl.wait(first_wait)) return;
  while (!ctl.stop_requested()) {
    pass();
    if (!ctl.wait(pause)) return;
  }
}

}  // namespace

bool StopTokenWaiter::wait(std::stop_token stop, milliseconds duration) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

const Waiter& real_waiter() {
  static const StopTokenWaiter waiter;
  return waiter;
}

LoopSweeps LoopSweeps::server() {
  LoopSweeps s = placeholders();
  s.backup = [](const LoopInputs& in) {
    if (in.db) run_scheduled_backup(*in.db, *in.clock);
  };
  s.recurring = [](const LoopInputs& in) {
    if (in.db) booking_templates::book_due_recurring_templates(*in.db, *in.clock);
  };
  s.integrity = [](const LoopInputs& in) {
    if (!in.db) return;
    // A copy or removal that failed half-way and could not clean up after itself.
    (void)storage::sweep_company_builds(*in.db);
    // A long write in one company (a bulk edit, an import, a posting) likewise.
    (void)storage::sweep_long_writes(*in.db);
    checks::check_all_company_ledgers(*in.db, *in.clock);
  };
  s.weekly_summary = [](const LoopInputs& in) {
    if (in.db) mailbox::send_due_weekly_summaries(*in.db, *in.clock);
  };
  s.notification = [](const LoopInputs& in) {
    if (in.db) send_vat_deadline_reminders(*in.db, *in.clock);
  };
  s.mailbox = [](const LoopInputs& in) -> std::int64_t {
    constexpr std::int64_t kDefaultMinutes = 15;
    if (!in.db) return kDefaultMinutes;
    return mailbox::poll_all_mailboxes(*in.db, mailbox::stored_mailbox_secret);
  };
  s.integrations = [](const LoopInputs& in) {
    if (!in.integrations) return;
    integrations::SyncRunOptions options;
    options.clock = in.clock;
    integrations::run_integrations_pass(*in.integrations, options);
  };
  return s;
}

LoopSweeps LoopSweeps::placeholders() {
  LoopSweeps s;
  s.backup = [](const LoopInputs&) { debug_pass("backup_loop", "scheduled backup"); };
  s.recurring = [](const LoopInputs&) { debug_pass("recurring_loop", "recurring booking"); };
  s.notification = [](const LoopInputs&) {
    debug_pass("notification_loop", "VAT-deadline reminder mail");
  };
  s.mailbox = [](const LoopInputs&) -> std::int64_t {
    debug_pass("mailbox_loop", "mailbox polling");
    return 15;
  };
  s.integrity = [](const LoopInputs&) {
    debug_pass("integrity_loop", "the ledger integrity check");
  };
  s.weekly_summary = [](const LoopInputs&) {
    debug_pass("weekly_summary_loop", "the weekly summary mail");
  };
  s.integrations = [](const LoopInputs&) {
    debug_pass("integrations_loop", "scheduled integration sync");
  };
  return s;
}

std::int64_t delete_expired_sessions(storage::Pool& pool, const core::Clock& clock) {
  auto conn = pool.acquire();
  if (!conn) return 0;
  auto deleted = (*conn)->execute("DELETE FROM sessions WHERE expires_at < ?1",
                                  {storage::Value(clock.now().to_rfc3339())});
  if (!deleted) return 0;
  if (*deleted > 0) core::log::get(kTarget).info("Cleaned up {} expired sessions", *deleted);
  return *deleted;
}

mailbox::VatReminderOutcome send_vat_deadline_reminders(storage::Pool& pool,
                                                        const core::Clock& clock) {
  mailbox::VatReminderRhythms rhythms;
  if (auto conn = pool.acquire()) {
    if (auto filed = vat::installation_filing_rhythms(**conn)) {
      rhythms = {filed->quarterly, filed->monthly};
    }
  }
  return mailbox::send_due_vat_deadline_reminder(pool, clock, rhythms);
}

milliseconds backup_interval(storage::Pool& pool) {
  constexpr std::uint64_t kDefaultHours = 24;
  // Beyond this the pause would not fit the clock's range; a century is "never".
  constexpr std::uint64_t kMaxHours = 24 * 365 * 100;
  const std::string text =
      storage::setting_get(pool, storage::kDefaultCompany, "backup_interval_hours", "");
  const std::uint64_t hours =
      std::clamp<std::uint64_t>(backup::parse_unsigned_setting(text, kDefaultHours), 1, kMaxHours);
  return std::chrono::duration_cast<milliseconds>(std::chrono::hours(hours));
}

void backup_loop(const LoopInputs& in, const LoopControl& ctl) {
  while (!ctl.stop_requested()) {
    in.sweeps->backup(in);
    if (!ctl.wait(backup_interval(*in.db))) return;
  }
}

void recurring_loop(const LoopInputs& in, const LoopControl& ctl) {
  periodic(ctl, seconds(10), seconds(3600), [&] { in.sweeps->recurring(in); });
}

void session_cleanup_loop(const LoopInputs& in, const LoopControl& ctl) {
  // The first clean-up comes an hour after start, like every later one.
  periodic(ctl, seconds(3600), seconds(3600), [&] { delete_expired_sessions(*in.db, *in.clock); });
}

void notification_loop(const LoopInputs& in, const LoopControl& ctl) {
  periodic(ctl, seconds(300), seconds(21600), [&] { in.sweeps->notification(in); });
}

void mailbox_loop(const LoopInputs& in, const LoopControl& ctl) {
  if (!ctl.wait(seconds(60))) return;
  while (!ctl.stop_requested()) {
    const std::int64_t m = in.sweeps->mailbox(in);
    // A poll interval of 0 or below must not make the loop spin.
    if (!ctl.wait(minutes(std::max<std::int64_t>(m, 1)))) return;
  }
}

void integrity_loop(const LoopInputs& in, const LoopControl& ctl) {
  periodic(ctl, seconds(300), seconds(86400), [&] { in.sweeps->integrity(in); });
}

void weekly_summary_loop(const LoopInputs& in, const LoopControl& ctl) {
  periodic(ctl, seconds(300), seconds(3600), [&] { in.sweeps->weekly_summary(in); });
}

void integrations_loop(const LoopInputs& in, const LoopControl& ctl) {
  periodic(ctl, seconds(60), seconds(300), [&] { in.sweeps->integrations(in); });
}

std::vector<LoopSpec> server_loops() {
  return {
      {"backup_loop", backup_loop},
      {"recurring_loop", recurring_loop},
      {"session_cleanup_loop", session_cleanup_loop},
      {"notification_loop", notification_loop},
      {"mailbox_loop", mailbox_loop},
      {"integrity_loop", integrity_loop},
      {"weekly_summary_loop", weekly_summary_loop},
      {"integrations_loop", integrations_loop},
  };
}

void supervise(std::stop_token stop, std::string_view name, const LoopBody& body,
               const LoopInputs& inputs, const Waiter& waiter, milliseconds restart_delay) {
  auto& log = core::log::get(kTarget);
  const LoopControl ctl(stop, waiter);
  while (!stop.stop_requested()) {
    const std::uint64_t task = next_task_id.fetch_add(1);
    std::string fault;
    bool faulted = false;
    try {
      const LoopInputs fresh = inputs;
      body(fresh, ctl);
    } catch (const std::exception& e) {
      faulted = true;
      fault = fmt::format("task {} panicked with message \"{}\"", task, e.what());
    } catch (...) {
      faulted = true;
      fault = fmt::format("task {} panicked", task);
    }
    if (stop.stop_requested()) return;  // shut down, not restarted
    if (faulted) {
      log.error("background-task '{}' panicked: {} — restart in 60s", name, fault);
    } else {
      log.info("background-task '{}' returned normally — restart in 60s", name);
    }
    if (!waiter.wait(stop, restart_delay)) return;
  }
}

BackgroundLoops::BackgroundLoops(std::vector<LoopSpec> specs, const LoopInputs& inputs,
                                 const Waiter& waiter, milliseconds restart_delay) {
  threads_.reserve(specs.size());
  for (LoopSpec& spec : specs) {
    threads_.emplace_back(
        [spec = std::move(spec), inputs, &waiter, restart_delay](std::stop_token stop) {
          supervise(stop, spec.name, spec.body, inputs, waiter, restart_delay);
        });
  }
}

BackgroundLoops::~BackgroundLoops() { stop(); }

void BackgroundLoops::stop() {
  for (std::jthread& t : threads_) t.request_stop();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tallvane::web
