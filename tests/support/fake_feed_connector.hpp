// A connector for tests that syncs the FakeFeed of support/fake_provider.hpp:
// it pages from the integration's last cursor, stores each new event once as
// a pending draft (bank 1100 debit, revenue 8000 credit, the event's
// confidence and issue) and returns the last event id as its cursor. Its base
// address is the configuration's `mock_base_url`, checked like any
// connector's. Counts its sync calls. Header only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"  // core::json::Json, which the integration headers use
#include "core/uuid.hpp"
#include "http_client/client.hpp"
#include "integrations/base_url.hpp"
#include "integrations/provider.hpp"

namespace tallvane::testing {

// Keeps no state between syncs except the call counter: the cursor, credentials and pool all come
// in through the context, so a test decides where a sync resumes by what it passes.
class FakeFeedConnector final : public integrations::IntegrationProvider {
 public:
  // Used as the connector's id, in the base address check and as the provider stored with each
  // event, so the three cannot drift apart.
  static constexpr std::string_view kId = "fakefeed";

  std::string_view id() const override { return kId; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override { return "https://feed.invalid/docs"; }
  std::vector<integrations::FieldDescriptor> credential_fields() const override { return {}; }
  bool supports_sandbox() const override { return false; }
  // Succeeds without contacting the feed; a wrong token shows up only in sync().
  integrations::IntegrationResult<void> test_connection(
      const integrations::ProviderContext&) const override {
    return {};
  }

  // Stores events as it reads them, page by page. An error part way returns no outcome and so no
  // new cursor, but drafts already stored remain; a later sync from the old cursor meets them
  // again and counts them as skipped.
  integrations::IntegrationResult<integrations::SyncOutcome> sync(
      const integrations::ProviderContext& ctx) const override {
    // Counted before anything can fail, so refused and broken syncs are included.
    syncs_->fetch_add(1);
    using integrations::IntegrationError;
    std::optional<std::string> mock;
    if (ctx.config.is_object() && ctx.config.contains("mock_base_url") &&
        ctx.config["mock_base_url"].is_string()) {
      mock = ctx.config["mock_base_url"].get<std::string>();
    }
    std::string base;
    {
      // The inner scope gives up this connection before the first request, so none is held while
      // waiting on the feed or while store() acquires its own.
      auto conn = ctx.pool.acquire();
      if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
      auto checked = integrations::provider_base_url(**conn, kId, mock);
      if (!checked) return std::unexpected(checked.error());
      base = *checked;
    }
    // A missing or non-text token becomes an empty string and is still sent, leaving the refusal
    // to the feed.
    const std::string token = ctx.credentials.is_object() && ctx.credentials.contains("token") &&
                                      ctx.credentials["token"].is_string()
                                  ? ctx.credentials["token"].get<std::string>()
                                  : std::string();
    const http::Client client(http::outside_service_options(std::chrono::seconds(15)), base);
    integrations::SyncOutcome outcome;
    std::optional<std::string> after = ctx.last_cursor;
    // With five events e1 to e5 and no cursor, the pages are e1 e2, e3 e4 and e5. The feed's
    // `next` is e2, then e4, then null, so three requests are made and the new cursor is e5.
    for (;;) {
      std::string path = "events?limit=2";
      // Encoded because an event id may hold characters such as "&" that would otherwise split the
      // query.
      if (after) path += "&after=" + http::percent_encode_component(*after);
      http::ClientRequest request;
      request.url = path;
      request.auth = http::BearerAuth{token};
      auto answer = client.send(std::move(request));
      if (!answer) return std::unexpected(IntegrationError::network(answer.error().message));
      if (answer->status == 401) {
        return std::unexpected(IntegrationError::invalid_credentials("feed refused the token"));
      }
      if (!answer->ok()) {
        return std::unexpected(
            IntegrationError::provider("feed answered " + std::to_string(answer->status)));
      }
      const auto page = core::json::Json::parse(answer->body, nullptr, false);
      // Parsing does not throw; a bad body comes back as a discarded value, which has to be caught
      // before its fields are read.
      if (page.is_discarded() || !page.contains("events")) {
        return std::unexpected(IntegrationError::provider("feed page unreadable"));
      }
      for (const auto& e : page["events"]) {
        auto stored = store(ctx, e);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
          ++outcome.events_processed;
        } else {
          ++outcome.events_skipped;
        }
        after = e["id"].get<std::string>();
        // Moves for skipped events too, so a repeat does not hold the cursor back. With no events
        // at all it is never set here.
        outcome.new_cursor = after;
      }
      if (page["next"].is_null()) break;
      after = page["next"].get<std::string>();
    }
    return outcome;
  }

  std::int64_t syncs() const { return syncs_->load(); }

 private:
  // True when the event was new.
  static integrations::IntegrationResult<bool> store(const integrations::ProviderContext& ctx,
                                                     const core::json::Json& e) {
    // The amount stays text from feed to draft, so it never passes through floating point. For
    // "12.50", account 1100 gets debit 12.50 and credit 0, and account 8000 the reverse, which
    // balances.
    const std::string amount = e["amount"].get<std::string>();
    const std::string description = e["description"].get<std::string>();
    auto issues = core::json::Json::array();
    // An empty key means no problem and leaves the list empty; otherwise it holds that one key.
    if (!e["issue"].get<std::string>().empty()) issues.push_back(e["issue"]);
    const core::json::Json suggestion = {{"date", e["date"]},
                                         {"description", description},
                                         {"lines",
                                          {{{"account_id", "1100"},
                                            {"debit", amount},
                                            {"credit", "0"},
                                            {"description", description}},
                                           {{"account_id", "8000"},
                                            {"debit", "0"},
                                            {"credit", amount},
                                            {"description", description}}}},
                                         {"issues", issues}};
    auto conn = ctx.pool.acquire();
    if (!conn)
      return std::unexpected(integrations::IntegrationError::storage(conn.error().display()));
    // The row id is a fresh UUID each time, so a repeated event can be ignored only through
    // another uniqueness rule of the table, not through this id.
    auto changed = (*conn)->execute(
        "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
        "external_id, event_type, payload_json, processed_at, match_confidence, "
        "suggested_lines_json, match_status) VALUES (?1, ?2, ?3, ?4, ?5, 'payment', ?6, ?7, ?8, "
        "?9, 'pending_review')",
        {storage::Value(core::new_uuid_v4()), storage::Value(ctx.integration_id),
         storage::Value(ctx.company_id), storage::Value(std::string(kId)),
         storage::Value(e["id"].get<std::string>()), storage::Value(e.dump()),
         storage::Value(core::system_clock().now_rfc3339()),
         storage::Value(e["confidence"].get<std::string>()), storage::Value(suggestion.dump())});
    if (!changed)
      return std::unexpected(integrations::IntegrationError::storage(changed.error().display()));
    // One changed row means the event was inserted; zero means the insert was ignored, which
    // sync() counts as skipped.
    return *changed == 1;
  }

  // Held through a pointer so that the const sync() can still raise the count; a copy of the
  // connector would share it.
  std::shared_ptr<std::atomic<std::int64_t>> syncs_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace tallvane::testing
