// The margin-scheme register: one row per second-hand good from its purchase
// to its sale or write-off. A purchase may be booked (stock debit, payment
// credit); a sale is always booked (payment, revenue, the margin VAT when
// there is any, stock out, cost of the good). Every booking goes through the
// journal's booking service, which takes the fiscal year and period from the
// date and refuses an unknown journal or account and a closed period; the
// good's own write is the booking's in-transaction step, so a good and its
// booking are stored together or not at all. A good leaves stock once: the
// sale and the write-off change it only while it is still in stock.
// Thread-safety: stateless. The functions taking a Pool borrow their own
// connections; a caller must not hold a pooled connection while it calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "margin/margin_vat.hpp"
#include "storage/db.hpp"

namespace tallvane::margin {

// A stored good; the computed margin and VAT are filled by the reader that
// answers it.
struct MarginGood {
  std::string id;
  std::string company_id;
  std::string description;
  std::string purchase_date;
  std::string purchase_price;
  std::optional<std::string> purchase_relation_id;
  std::optional<std::int64_t> purchase_transaction_id;
  std::optional<std::string> sale_date;
  std::optional<std::string> sale_price;
  std::optional<std::string> sale_relation_id;
  std::optional<std::int64_t> sale_transaction_id;
  std::string status;
  std::string category;
  std::string created_at;
  std::optional<std::string> margin;
  std::optional<std::string> vat_on_margin;
};

// Strict "%Y-%m-%d"; any other text is "error.margin.invalid_date".
storage::Result<core::Date> parse_margin_date(std::string_view text);

struct NewMarginPurchase {
  std::string description;
  std::string purchase_date;
  // Stored as sent once it reads as a decimal, not negative
  // ("error.margin.negative_price|field=purchase_price") and within the bound
  // of a booked amount ("error.margin.price_out_of_range|field=purchase_price&...").
  std::string purchase_price;
  std::optional<std::string> purchase_relation_id{};
  std::optional<std::string> category{};  // "general" when absent
  bool auto_book = false;
  std::optional<std::string> payment_account{};  // "11000" when absent
  std::optional<std::string> journal_id{};       // "INKOOP" when absent
  std::optional<std::string> requester{};        // the user booking it
};

struct MarginPurchased {
  std::string id;
  std::optional<std::int64_t> transaction_id;
};

storage::Result<MarginPurchased> create_margin_good(storage::Pool& pool,
                                                    std::string_view company_id,
                                                    const NewMarginPurchase& purchase);

// Takes an in-stock good out of stock without a sale; books nothing.
storage::Result<void> write_off_margin_good(storage::Connection& conn, std::string_view company_id,
                                            std::string_view good_id);

struct MarginSale {
  std::string good_id;
  std::string sale_date;
  std::string sale_price;  // VAT included, stored as sent; bounded as the purchase price
  std::optional<std::string> sale_relation_id{};
  std::optional<std::string> payment_account{};  // "13000" when absent
  std::optional<std::string> journal_id{};       // "VERKAE" when absent
  std::optional<std::string> requester{};
};

struct MarginSold {
  std::int64_t transaction_id = 0;
  MarginVat figures;
};

// Books the sale and marks the good sold as one unit, then brings the
// calendar month of the sale's totals up to date.
storage::Result<MarginSold> sell_margin_good(storage::Pool& pool, std::string_view company_id,
                                             const MarginSale& sale);

struct MarginGoodsFilter {
  std::optional<std::string> status{};
  std::optional<std::string> category{};
  std::optional<std::string> date_from{};  // purchase date, inclusive
  std::optional<std::string> date_to{};    // purchase date, inclusive
};

// Newest purchase first; margin and VAT filled for goods with a sale price.
storage::Result<std::vector<MarginGood>> list_margin_goods(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const MarginGoodsFilter& filter);

// NotFound "MarginGood" for an id the company does not hold.
storage::Result<MarginGood> get_margin_good(storage::Connection& conn, std::string_view company_id,
                                            std::string_view id);

struct MarginReport {
  std::string period;  // "2024" or "Q2 2024"
  std::string method;  // the setting margin_scheme_method, echoed
  core::Decimal total_purchases;
  core::Decimal total_sales;
  core::Decimal total_margin;
  core::Decimal total_vat;
  std::int64_t goods_in_stock = 0;
  std::vector<MarginGood> items;  // sold in the period, by sale date
};

// The goods sold in a calendar year or one quarter (1 to 4) of it; another
// quarter is "error.margin.invalid_quarter|quarter=n".
storage::Result<MarginReport> margin_report(storage::Connection& conn, std::string_view company_id,
                                            std::int32_t year, std::optional<std::int64_t> quarter);

}  // namespace tallvane::margin
