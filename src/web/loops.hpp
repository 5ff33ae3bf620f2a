// web loops — the eight background loops of the server and their supervisor.
// Each loop runs on a std::jthread under a supervisor that logs how the loop
// body ended and starts it again after 60 seconds. Every wait sleeps on the
// thread's stop token, so stop() ends all loops promptly, and the waiting is
// done by a replaceable Waiter, so tests run a loop's timing in microseconds.
// The work of most passes belongs to other subsystems and is plugged in
// through LoopSweeps. BackgroundLoops is made and stopped by one thread; the
// loops themselves touch only their own inputs (pool, clock, key).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json_write.hpp"  // core::json::Json, which the integration headers use
#include "integrations/registry.hpp"
#include "mailbox/mail_vat_deadline.hpp"
#include "storage/db.hpp"
#include "storage/master_key.hpp"

namespace tallvane::web {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How loops wait. wait() returns false as soon as `stop` is requested (at
// once when it already is), true when the whole duration has passed.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual bool wait(std::stop_token stop, milliseconds duration) const = 0;
};

// Real time: sleeps on a condition variable tied to the stop token.
class StopTokenWaiter final : public Waiter {
 public:
  bool wait(std::stop_token stop, milliseconds duration) const override;
};

const Waiter& real_waiter();

// What a loop body uses to wait between passes.
class LoopControl {
 public:
  LoopControl(std::stop_token stop, const Waiter& waiter) : stop_(std::move(stop)), waiter_(waiter) {}
  // False when the loop must end now (shutdown).
  bool wait(milliseconds duration) const { return waiter_.wait(stop_, duration); }
  bool stop_requested() const { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
  const Waiter& waiter_;
};

struct LoopInputs;

// The work of one pass of each loop, supplied by the subsystem that owns it.
// Each runs on its loop's thread and handles and logs its own failures; an
// exception it lets escape ends the loop body and is reported by the
// supervisor, which restarts it.
struct LoopSweeps {
  std::function<void(const LoopInputs&)> backup;          // one scheduled backup when enabled
  std::function<void(const LoopInputs&)> recurring;       // due recurring bookings
  std::function<void(const LoopInputs&)> notification;    // VAT-return deadline reminders
  // Polls the mailboxes; returns the minutes until the next poll.
  std::function<std::int64_t(const LoopInputs&)> mailbox;
  std::function<void(const LoopInputs&)> integrity;       // ledger integrity of all companies
  std::function<void(const LoopInputs&)> weekly_summary;  // due weekly summary mails
  std::function<void(const LoopInputs&)> integrations;    // scheduled integration syncs

  // Stand-ins until those subsystems exist: each pass only logs at debug
  // level, and the mailbox stand-in asks for the default 15 minutes.
  static LoopSweeps placeholders();
  // What the server runs: the placeholders, with the sweeps that exist put
  // in (backups, recurring bookings, the mailbox polling, the ledger integrity
  // of every company, the weekly summary mails, the VAT-deadline reminders,
  // the scheduled integration syncs).
  static LoopSweeps server();
};

// What every loop gets; copied afresh for each start of a body.
struct LoopInputs {
  std::shared_ptr<storage::Pool> db;
  std::filesystem::path db_file;  // empty for an in-memory database
  // The integration master key, for the loops that sync or book for integrations.
  std::shared_ptr<const storage::MasterKey> master_key;
  // The integration framework's context (pool, key, connectors); none when
  // the database has lost its key file, and then no integration syncs.
  std::shared_ptr<const integrations::IntegrationContext> integrations;
  const core::Clock* clock = &core::system_clock();
  std::shared_ptr<const LoopSweeps> sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::placeholders());
};

using LoopBody = std::function<void(const LoopInputs&, const LoopControl&)>;

// The bodies, each endless until stopped. Their first waits and periods:
// backup none / backup_interval_hours (24 when unset or not a number, at least
// 1); recurring 10 s / 3600 s; session clean-up 3600 s / 3600 s; notification
// 300 s / 21600 s; mailbox 60 s / the minutes the poll returns, at least 1;
// integrity 300 s / 86400 s; weekly summary 300 s / 3600 s; integrations 60 s
// / 300 s. Each pause follows the end of a pass.
void backup_loop(const LoopInputs& in, const LoopControl& ctl);
void recurring_loop(const LoopInputs& in, const LoopControl& ctl);
void session_cleanup_loop(const LoopInputs& in, const LoopControl& ctl);
void notification_loop(const LoopInputs& in, const LoopControl& ctl);
void mailbox_loop(const LoopInputs& in, const LoopControl& ctl);
void integrity_loop(const LoopInputs& in, const LoopControl& ctl);
void weekly_summary_loop(const LoopInputs& in, const LoopControl& ctl);
void integrations_loop(const LoopInputs& in, const LoopControl& ctl);

// Deletes the sessions whose expiry (RFC 3339 text, "+00:00") lies before
// now, logging "Cleaned up {} expired sessions" when there were any. A
// failure is dropped. Returns the number deleted.
std::int64_t delete_expired_sessions(storage::Pool& pool, const core::Clock& clock);

// One pass of the VAT-return deadline reminders, for the rhythms the
// installation's companies file in (their filing marks); the quarters'
// alone when the marks cannot be read.
mailbox::VatReminderOutcome send_vat_deadline_reminders(storage::Pool& pool,
                                                        const core::Clock& clock);

// backup_interval_hours of company `default` as a pause: 24 hours when unset
// or not an unsigned number; at least 1 hour, so a 0 cannot make the loop
// back up without pause.
milliseconds backup_interval(storage::Pool& pool);

struct LoopSpec {
  std::string_view name;
  LoopBody body;
};

// The eight loops in their start order.
std::vector<LoopSpec> server_loops();

inline constexpr milliseconds kRestartDelay = seconds(60);

// Runs `body` until stopped: after each end of the body logs
// "background-task '{}' returned normally — restart in 60s" (info) or
// "background-task '{}' panicked: {} — restart in 60s" (error, with the task
// id and the fault's text) and waits `restart_delay` before starting it again
// with fresh copies of the inputs. A body that ends because of a stop request
// is not reported. Returns when stop is requested.
void supervise(std::stop_token stop, std::string_view name, const LoopBody& body,
               const LoopInputs& inputs, const Waiter& waiter,
               milliseconds restart_delay = kRestartDelay);

// The running loops: one supervised jthread per spec. Destruction stops them
// and waits for them; the waiter must outlive this object.
class BackgroundLoops {
 public:
  BackgroundLoops(std::vector<LoopSpec> specs, const LoopInputs& inputs,
                  const Waiter& waiter = real_waiter(), milliseconds restart_delay = kRestartDelay);
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Asks every loop to stop and waits until each has. Idempotent.
  void stop();

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace tallvane::web
