// Stand-ins for the two web shops on loopback, as far as their connectors
// use them, for the connectors' own tests and the end-to-end tests through
// the server.
// Shopify: GET /admin/api/2024-07/orders.json (the access-token header,
// `updated_at_min`, pages named by page_info in the `Link` header) and
// shop.json. WooCommerce: GET /wp-json/wc/v3/orders behind HTTP Basic
// (`per_page`, `page`, `modified_after`, X-WP-TotalPages) and system_status.
// Header only, for the programs that link cpp-httplib.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/fake_provider.hpp"

namespace tallvane::testing {

inline constexpr std::string_view kShopifyToken = "shpat_5c1e0a77f3b94d21a8e6";
inline constexpr std::string_view kShopifyOrdersPath = "/admin/api/2024-07/orders.json";

inline core::json::Json shopify_order_json(std::int64_t id, const std::string& name,
                                           const std::string& status, const std::string& total,
                                           const std::string& tax, const std::string& updated_at) {
  return core::json::Json{{"id", id},
                          {"name", name},
                          {"created_at", "2024-05-02T09:15:00+02:00"},
                          {"updated_at", updated_at},
                          {"currency", "EUR"},
                          {"financial_status", status},
                          {"total_price", total},
                          {"total_tax", tax},
                          {"customer", {{"first_name", "Jan"}, {"last_name", "Jansen"}}}};
}

// A shop's order list: orders in the order added, `updated_at_min` honoured
// (all times are written with the same offset, so text order is time order),
// `page_size` per page, the next and previous pages named by opaque
// page_info values in the `Link` header as the provider writes it.
class FakeShopifyShop {
 public:
  FakeShopifyShop(FakeProvider& provider, std::size_t page_size,
                  std::string link_base = "https://winkel.myshopify.test")
      : page_size_(page_size), link_base_(std::move(link_base)) {
    provider.on("GET", std::string(kShopifyOrdersPath),
                [this](const RecordedRequest& r) { return orders(r); });
    provider.on("GET", "/admin/api/2024-07/shop.json", [](const RecordedRequest& r) {
      if (r.header("X-Shopify-Access-Token") != kShopifyToken) {
        return FakeReply::json({{"errors", "[API] Invalid API key or access token"}}, 401);
      }
      return FakeReply::json({{"shop", {{"id", 1}, {"name", "Winkel"}}}});
    });
  }

  // Adds the order, or replaces the one with its id (a changed order).
  void put(const core::json::Json& order) {
    std::lock_guard lock(mu_);
    for (core::json::Json& o : orders_) {
      if (o["id"] == order["id"]) {
        o = order;
        return;
      }
    }
    orders_.push_back(order);
  }
  // Runs before each order page is answered (the shop changing while a run
  // reads it); it may put orders.
  void before_each_page(std::function<void(const RecordedRequest&)> hook) {
    before_page_ = std::move(hook);
  }

 private:
  FakeReply orders(const RecordedRequest& r) {
    if (r.header("X-Shopify-Access-Token") != kShopifyToken) {
      return FakeReply::json({{"errors", "[API] Invalid API key or access token"}}, 401);
    }
    if (before_page_) before_page_(r);
    std::lock_guard lock(mu_);
    std::size_t offset = 0;
    std::string min = r.param("updated_at_min");
    if (const std::string info = r.param("page_info"); !info.empty()) {
      const auto it = pages_.find(info);
      if (it == pages_.end()) return FakeReply::json({{"errors", "page_info unknown"}}, 400);
      offset = it->second.first;
      min = it->second.second;
    }
    std::vector<core::json::Json> matching;
    for (const core::json::Json& o : orders_) {
      if (min.empty() || o["updated_at"].get<std::string>() >= min) matching.push_back(o);
    }
    core::json::Json list = core::json::Json::array();
    for (std::size_t i = offset; i < matching.size() && i < offset + page_size_; ++i) {
      list.push_back(matching[i]);
    }
    FakeReply reply = FakeReply::json({{"orders", list}});
    std::vector<std::string> links;
    const auto link_to = [&](std::size_t at, const char* rel) {
      const std::string info = "eyJsYXN0X2lkIjo" + std::to_string(pages_.size() + 1);
      pages_[info] = {at, min};
      links.push_back(fmt::format("<{}{}?limit=100&page_info={}>; rel=\"{}\"", link_base_,
                                  kShopifyOrdersPath, info, rel));
    };
    if (offset > 0) link_to(offset >= page_size_ ? offset - page_size_ : 0, "previous");
    if (offset + page_size_ < matching.size()) link_to(offset + page_size_, "next");
    if (!links.empty()) {
      std::string header = links[0];
      for (std::size_t i = 1; i < links.size(); ++i) header += ", " + links[i];
      reply.headers.emplace_back("Link", header);
    }
    return reply;
  }

  std::size_t page_size_;
  std::string link_base_;
  std::mutex mu_;
  std::vector<core::json::Json> orders_;
  std::map<std::string, std::pair<std::size_t, std::string>> pages_;
  std::function<void(const RecordedRequest&)> before_page_;
};

inline constexpr std::string_view kWooKey = "ck_4f0d9b2e71c5a8";
inline constexpr std::string_view kWooSecret = "cs_93ae61d07b2f45";
inline constexpr std::string_view kWooOrdersPath = "/wp-json/wc/v3/orders";

inline core::json::Json woo_order_json(std::int64_t id, const std::string& status,
                                       const std::string& total, const std::string& tax,
                                       const std::string& modified) {
  return core::json::Json{{"id", id},
                          {"number", std::to_string(id)},
                          {"status", status},
                          {"currency", "EUR"},
                          {"date_created", "2024-05-02T11:15:00"},
                          {"date_created_gmt", "2024-05-02T09:15:00"},
                          {"date_modified_gmt", modified},
                          {"total", total},
                          {"total_tax", tax},
                          {"billing", {{"first_name", "Petra"}, {"last_name", "de Vries"}}}};
}

// A shop's order list behind HTTP Basic: `per_page` and `page`, oldest first,
// `modified_after` (strictly after; all times GMT in one form, so text order
// is time order), and the page count in X-WP-TotalPages.
class FakeWooShop {
 public:
  explicit FakeWooShop(FakeProvider& provider) {
    provider.on("GET", std::string(kWooOrdersPath),
                [this](const RecordedRequest& r) { return orders(r); });
    provider.on("GET", "/wp-json/wc/v3/system_status", [](const RecordedRequest& r) {
      if (!authorised(r)) return FakeReply::json({{"code", "woocommerce_rest_cannot_view"}}, 401);
      return FakeReply::json({{"environment", {{"version", "8.9"}}}});
    });
  }

  void put(const core::json::Json& order) {
    std::lock_guard lock(mu_);
    for (core::json::Json& o : orders_) {
      if (o["id"] == order["id"]) {
        o = order;
        return;
      }
    }
    orders_.push_back(order);
  }

 private:
  static bool authorised(const RecordedRequest& r) {
    const std::string pair = std::string(kWooKey) + ":" + std::string(kWooSecret);
    return r.header("Authorization") == "Basic " + core::base64_encode(core::as_bytes(pair));
  }

  FakeReply orders(const RecordedRequest& r) {
    if (!authorised(r)) return FakeReply::json({{"code", "woocommerce_rest_cannot_view"}}, 401);
    std::lock_guard lock(mu_);
    const std::size_t per_page = std::stoul(r.param("per_page"));
    const std::size_t page = std::stoul(r.param("page"));
    const std::string after = r.param("modified_after");
    std::vector<core::json::Json> matching;
    for (const core::json::Json& o : orders_) {
      if (after.empty() || o["date_modified_gmt"].get<std::string>() > after) {
        matching.push_back(o);
      }
    }
    core::json::Json list = core::json::Json::array();
    for (std::size_t i = (page - 1) * per_page; i < matching.size() && i < page * per_page; ++i) {
      list.push_back(matching[i]);
    }
    FakeReply reply = FakeReply::json(list);
    reply.headers.emplace_back("X-WP-Total", std::to_string(matching.size()));
    reply.headers.emplace_back("X-WP-TotalPages",
                               std::to_string((matching.size() + per_page - 1) / per_page));
    return reply;
  }

  std::mutex mu_;
  std::vector<core::json::Json> orders_;
};

}  // namespace tallvane::testing
