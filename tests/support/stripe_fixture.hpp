// A stand-in for the Stripe API on loopback, as far as the Stripe connector
// uses it, for the connector's own tests and the end-to-end tests through the
// server: GET /balance, and GET /charges and /payouts newest first, `limit`
// per page from after `starting_after`, with `has_more`; every request needs
// the bearer key. The charge and payout objects carry the fields Stripe
// documents and the connector reads.
// Header only, for the programs that link cpp-httplib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/fake_provider.hpp"

namespace tallvane::testing {

inline constexpr std::string_view kStripeTestKey = "sk_test_51Hs3cr3tV4lu3";
// 2024-05-01T00:00:00Z.
inline constexpr std::int64_t kStripeMay1 = 1714521600;

// A charge of `amount` minor units; with `net` it carries its balance
// transaction (net and fee = amount - net).
inline core::json::Json stripe_charge(const std::string& id, std::int64_t amount,
                                      const std::string& status = "succeeded",
                                      std::optional<std::int64_t> net = std::nullopt,
                                      const std::string& currency = "eur",
                                      std::int64_t created = kStripeMay1) {
  core::json::Json c = {{"id", id},
                        {"object", "charge"},
                        {"amount", amount},
                        {"currency", currency},
                        {"status", status},
                        {"created", created},
                        {"description", "Bestelling " + id},
                        {"metadata", core::json::Json::object()}};
  if (net) c["balance_transaction"] = {{"id", "txn_" + id}, {"net", *net}, {"fee", amount - *net}};
  return c;
}

inline core::json::Json stripe_payout(const std::string& id, std::int64_t amount,
                                      const std::string& status, const core::json::Json& descriptor,
                                      const std::string& currency = "eur",
                                      std::int64_t arrival_date = kStripeMay1) {
  return {{"id", id},
          {"object", "payout"},
          {"amount", amount},
          {"currency", currency},
          {"status", status},
          {"arrival_date", arrival_date},
          {"statement_descriptor", descriptor}};
}

class FakeStripe {
 public:
  explicit FakeStripe(std::string key = std::string(kStripeTestKey)) : key_(std::move(key)) {
    fake_.on("GET", "/balance", [this](const RecordedRequest& r) {
      if (!authorised(r))
        return FakeReply::json({{"error", {{"type", "invalid_request_error"}}}}, 401);
      return FakeReply::json({{"object", "balance"}});
    });
    serve_list("/charges", charges_);
    serve_list("/payouts", payouts_);
  }

  // Newer objects go in front, as Stripe lists them.
  void add_charge_on_top(core::json::Json c) {
    std::lock_guard lock(mu_);
    charges_.insert(charges_.begin(), std::move(c));
  }
  void add_payout_on_top(core::json::Json p) {
    std::lock_guard lock(mu_);
    payouts_.insert(payouts_.begin(), std::move(p));
  }
  void set_status(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu_);
    for (auto* list : {&charges_, &payouts_}) {
      for (core::json::Json& o : *list) {
        if (o["id"] == id) o["status"] = status;
      }
    }
  }
  FakeProvider& provider() { return fake_; }
  std::string base_url() const { return fake_.base_url(); }
  std::vector<RecordedRequest> requests(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  bool authorised(const RecordedRequest& r) const {
    return r.header("Authorization") == "Bearer " + key_;
  }
  void serve_list(const std::string& path, std::vector<core::json::Json>& list) {
    fake_.on("GET", path, [this, &list, path](const RecordedRequest& r) {
      if (!authorised(r))
        return FakeReply::json({{"error", {{"type", "invalid_request_error"}}}}, 401);
      const std::size_t limit = r.param("limit").empty() ? 10 : std::stoul(r.param("limit"));
      std::lock_guard lock(mu_);
      std::size_t start = 0;
      if (r.params.count("starting_after")) {
        const std::string after = r.param("starting_after");
        while (start < list.size() && list[start]["id"] != after) ++start;
        if (start < list.size()) ++start;
      }
      core::json::Json data = core::json::Json::array();
      std::size_t i = start;
      for (; i < list.size() && i < start + limit; ++i) data.push_back(list[i]);
      return FakeReply::json({{"object", "list"},
                              {"data", data},
                              {"has_more", i < list.size()},
                              {"url", "/v1" + path}});
    });
  }

  std::string key_;
  std::mutex mu_;
  std::vector<core::json::Json> charges_;
  std::vector<core::json::Json> payouts_;
  FakeProvider fake_;
};

}  // namespace tallvane::testing
