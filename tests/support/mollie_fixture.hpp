// A stand-in for Mollie on loopback, as far as the Mollie connector uses it,
// for the connector's own tests and the tests through the server: GET
// /v2/methods, /v2/payments and /v2/settlements behind the bearer key, lists
// newest first (the front of the vectors), paged by `from` (the first id of
// a page) and `limit`, with the next page's address in "_links.next.href";
// and payment and settlement objects with the fields Mollie documents and
// the connector reads.
// Header only, for the programs that link cpp-httplib.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/fake_provider.hpp"

namespace tallvane::testing {

// Mollie's API for one bearer key; `fake` scripts trouble and counts requests.
class FakeMollie {
 public:
  explicit FakeMollie(std::string key) : key_(std::move(key)) {
    serve("payments", payments_);
    serve("settlements", settlements_);
    fake.on("GET", "/v2/methods", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + key_) return refused();
      return FakeReply::json(
          {{"count", 0}, {"_embedded", {{"methods", core::json::Json::array()}}}});
    });
  }
  std::string base() const { return fake.base_url() + "/v2"; }
  // New payments arrive on top of the list.
  void add_payment(core::json::Json payment) {
    std::lock_guard lock(mu_);
    payments_.insert(payments_.begin(), std::move(payment));
  }
  void add_settlement(core::json::Json settlement) {
    std::lock_guard lock(mu_);
    settlements_.insert(settlements_.begin(), std::move(settlement));
  }
  // Changes a listed object in place (its status, say).
  void update(const std::string& id, const core::json::Json& members) {
    std::lock_guard lock(mu_);
    for (auto* list : {&payments_, &settlements_}) {
      for (core::json::Json& item : *list) {
        if (item["id"] == id) item.update(members);
      }
    }
  }
  std::int64_t list_requests(const std::string& list) { return fake.request_count("/v2/" + list); }

  std::size_t page_size = 250;  // the most the stand-in answers per page
  FakeProvider fake;

 private:
  static FakeReply refused() {
    return FakeReply::json(
        {{"status", 401}, {"title", "Unauthorized Request"}, {"detail", "Missing authentication"}},
        401);
  }
  void serve(const std::string& list, std::vector<core::json::Json>& items) {
    fake.on("GET", "/v2/" + list, [this, list, &items](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + key_) return refused();
      std::lock_guard lock(mu_);
      const std::string limit_text = r.param("limit");
      const std::size_t limit =
          std::min<std::size_t>(limit_text.empty() ? 50 : std::stoul(limit_text), page_size);
      std::size_t start = 0;
      if (const std::string from = r.param("from"); !from.empty()) {
        while (start < items.size() && items[start]["id"] != from) ++start;
      }
      core::json::Json page = core::json::Json::array();
      std::size_t i = start;
      for (; i < items.size() && i < start + limit; ++i) page.push_back(items[i]);
      core::json::Json next;
      if (i < items.size()) {
        next = {{"href", base() + "/" + list + "?from=" + items[i]["id"].get<std::string>() +
                             "&limit=" + std::to_string(limit)},
                {"type", "application/hal+json"}};
      }
      FakeReply reply = FakeReply::json(
          {{"count", page.size()}, {"_embedded", {{list, page}}}, {"_links", {{"next", next}}}});
      reply.content_type = "application/hal+json";
      return reply;
    });
  }

  std::string key_;
  std::mutex mu_;
  std::vector<core::json::Json> payments_;
  std::vector<core::json::Json> settlements_;
};

// A payment of `value` on `day`; with `settlement` its settlementAmount (what
// reaches the Mollie balance after the fee).
inline core::json::Json mollie_payment(const std::string& id, const std::string& status,
                                       const std::string& value, const std::string& description,
                                       const std::string& day,
                                       std::optional<std::string> settlement = std::nullopt,
                                       core::json::Json metadata = core::json::Json()) {
  core::json::Json p = {{"resource", "payment"},
                        {"id", id},
                        {"mode", "test"},
                        {"createdAt", day + "T09:00:00+00:00"},
                        {"amount", {{"value", value}, {"currency", "EUR"}}},
                        {"description", description},
                        {"metadata", std::move(metadata)},
                        {"status", status}};
  if (status == "paid") p["paidAt"] = day + "T09:05:00+00:00";
  if (status == "authorized") p["authorizedAt"] = day + "T09:05:00+00:00";
  if (settlement) p["settlementAmount"] = {{"value", *settlement}, {"currency", "EUR"}};
  return p;
}

// A settlement of `value`; paid out, it carries settledAt.
inline core::json::Json mollie_settlement(const std::string& id, const std::string& status,
                                          const std::string& reference, const std::string& value,
                                          const std::string& day) {
  core::json::Json s = {
      {"resource", "settlement"}, {"id", id},
      {"reference", reference},   {"createdAt", day + "T06:00:00+00:00"},
      {"status", status},         {"amount", {{"value", value}, {"currency", "EUR"}}}};
  if (status == "paidout") s["settledAt"] = day + "T08:00:00+00:00";
  return s;
}

}  // namespace tallvane::testing
