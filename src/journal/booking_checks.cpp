/*
 * Reads a company's check switches and passes stored bookings to an installed runner. The runner
 * is one process-wide function behind a mutex; run_booking_checks copies it and
 * set_booking_checks_runner swaps it.
 */
#include "journal/booking_checks.hpp"

#include <mutex>
#include <utility>

#include "core/text.hpp"

namespace tallvane::journal {

namespace {

// Created on first use, so a runner can be installed even during static initialisation.
std::mutex& checks_runner_mutex() {
  static std::mutex m;
  return m;
}

// Read or replace the returned runner only while holding checks_runner_mutex.
BookingChecksRunner& installed_checks_runner() {
  static BookingChecksRunner runner;
  return runner;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CheckWarning& w) {
  j = nlohmann::ordered_json::object();
  j["check_name"] = w.check_name;
  j["severity"] = w.severity;
  j["message_key"] = w.message_key;
  j["params"] = w.params;
}

bool parse_bool_setting(std::string_view text, bool fallback) {
  const std::string value = core::ascii_lowercase(core::trim(text));
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  return fallback;
}

// Without a connection from the pool the defaults apply, so every switch is on.
ChecksConfig read_checks_config(storage::Pool& pool, std::string_view company_id) {
  auto conn = pool.acquire();
  if (!conn) return ChecksConfig{};
  return read_checks_config(**conn, company_id);
}

ChecksConfig read_checks_config(storage::Connection& conn, std::string_view company_id) {
  // The order here is the order of `values` and of the fields filled below; a new switch needs its
  // place in all three and in the query.
  constexpr std::string_view kKeys[] = {
      "checks_enabled", "checks_duplicate_invoice_enabled", "checks_private_account_enabled",
      "checks_vat_rate_consistency_enabled", "checks_outlier_amount_enabled"};
  // All five switches in one statement over the company's own rows.
  std::string values[5] = {"true", "true", "true", "true", "true"};
  {
    auto rows = conn.query(
        "SELECT key, value FROM settings WHERE company_id = ?1 AND key IN (?2, ?3, ?4, ?5, ?6)",
        {std::string(company_id), std::string(kKeys[0]), std::string(kKeys[1]),
         std::string(kKeys[2]), std::string(kKeys[3]), std::string(kKeys[4])});
    // A failed query, an absent row or a NULL value leaves the prefilled "true" in place.
    if (rows) {
      for (const storage::Row& row : *rows) {
        auto value = row.text(1);
        if (!value) continue;
        for (std::size_t i = 0; i < 5; ++i) {
          if (row.str(0) == kKeys[i]) values[i] = *value;
        }
      }
    }
  }
  ChecksConfig c;
  c.enabled = parse_bool_setting(values[0], true);
  c.duplicate_invoice = parse_bool_setting(values[1], true);
  c.private_account = parse_bool_setting(values[2], true);
  c.vat_rate_consistency = parse_bool_setting(values[3], true);
  c.outlier_amount = parse_bool_setting(values[4], true);
  return c;
}

std::vector<CheckWarning> run_booking_checks(const ChecksConfig& config,
                                             const CheckContext& context) {
  if (!config.enabled) return {};
  BookingChecksRunner runner;
  {
    // The lock covers just the copy. The checks run without it, so slow ones do not hold up
    // others, and a runner may itself install another without deadlock.
    std::lock_guard lock(checks_runner_mutex());
    runner = installed_checks_runner();
  }
  if (!runner) return {};
  return runner(config, context);
}

BookingChecksRunner set_booking_checks_runner(BookingChecksRunner runner) {
  std::lock_guard lock(checks_runner_mutex());
  // A run that has already copied the old runner finishes with it; later runs take the new one.
  return std::exchange(installed_checks_runner(), std::move(runner));
}

}  // namespace tallvane::journal
