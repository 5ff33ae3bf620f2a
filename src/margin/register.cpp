/*
 * Keeps the register of margin goods: a good enters as in_stock and leaves by a sale or a
 * write-off, each of which changes it only while it is still in_stock. A sale, and a purchase with
 * auto_book, go through journal::book_transaction: the before_insert hook fills in the lines, and
 * the in_transaction hook writes the good with the id of the booking. The date and price of a
 * purchase or sale are checked before the pool is used. The reading functions turn rows into
 * MarginGood and work out margin and VAT again from the stored prices.
 */
#include "margin/register.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/decimal_sum.hpp"
#include "core/uuid.hpp"
#include "journal/booking_service.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/settings.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::margin {

namespace {

using storage::DomainError;
using storage::fail;

// margin_good_from_row reads these columns by position, so a change in their order must be made
// there too. The text ends inside the WHERE clause: callers append " AND ..." and number their own
// parameters from ?2, since ?1 is the company.
constexpr std::string_view kMarginGoodColumns =
    "SELECT id, company_id, description, purchase_date, purchase_price, purchase_relation_id, "
    "purchase_transaction_id, sale_date, sale_price, sale_relation_id, sale_transaction_id, "
    "status, category, created_at FROM margin_goods WHERE company_id = ?1";

DomainError margin_not_in_stock(std::string_view status) {
  return DomainError::validation(fmt::format("Good is not in stock (status: {})", status));
}

DomainError margin_total_overflow() {
  return DomainError::validation("error.margin.amount_overflow");
}

// A stored price that does not read counts as zero.
core::Decimal margin_stored_price(const std::optional<std::string>& text) {
  if (!text) return core::Decimal::from_int(0);
  auto value = core::Decimal::parse(*text);
  return value ? *value : core::Decimal::from_int(0);
}

// A price as sent: a decimal, not negative, within the bound of a booked
// amount, so the report's sums and the month's totals always fit.
storage::Result<core::Decimal> margin_price(std::string_view field, const std::string& text) {
  // The tests run from form to sign to size, and the first that fails names the field. For
  // sale_price, "abc" gives "Invalid sale_price" and "-5" gives
  // "error.margin.negative_price|field=sale_price". Zero is not negative, so it passes the sign
  // test.
  auto price = core::Decimal::parse(text);
  if (!price) return fail(DomainError::validation(fmt::format("Invalid {}", field)));
  if (price->is_negative()) {
    return fail(DomainError::validation(fmt::format("error.margin.negative_price|field={}", field)));
  }
  if (!storage::check_amount_bound(*price, 0)) {
    return fail(DomainError::validation(fmt::format(
        "error.margin.price_out_of_range|field={}&max_integer_digits={}&max_fraction_digits={}",
        field, storage::kAmountMaxIntegerDigits, storage::kAmountMaxFractionDigits)));
  }
  return *price;
}

storage::Value margin_optional_text(const std::optional<std::string>& text) {
  // An absent value is bound as NULL, so it stays distinct from an empty text that was sent.
  if (text) return *text;
  return storage::Null{};
}

MarginGood margin_good_from_row(const storage::Row& r) {
  MarginGood g;
  g.id = r.str(0);
  g.company_id = r.str(1);
  g.description = r.str(2);
  g.purchase_date = r.str(3);
  g.purchase_price = r.str(4);
  // The relation, the booking and the sale fields are read as optionals, because a good in stock
  // has no sale and a purchase may have no booking or relation. fill_listed_margin relies on this
  // to tell whether there is a sale price.
  g.purchase_relation_id = r.text(5);
  g.purchase_transaction_id = r.integer(6);
  g.sale_date = r.text(7);
  g.sale_price = r.text(8);
  g.sale_relation_id = r.text(9);
  g.sale_transaction_id = r.integer(10);
  g.status = r.str(11);
  g.category = r.str(12);
  g.created_at = r.str(13);
  return g;
}

// Margin and VAT as the list and the single good show them: only for a good
// with a sale price.
storage::Result<void> fill_listed_margin(MarginGood& g) {
  // Without a sale price the good is left as it is and margin and VAT stay unset; computing with
  // zero instead would show an unsold good as a loss of its whole purchase price.
  if (!g.sale_price) return {};
  auto figures =
      compute_margin_vat(margin_stored_price(g.purchase_price), margin_stored_price(g.sale_price));
  if (!figures) return fail(margin_total_overflow());
  g.margin = figures->margin.to_string();
  g.vat_on_margin = figures->vat_on_margin.to_string();
  return {};
}

storage::TransactionLine margin_line(std::string account, storage::DebitCredit side,
                                     core::Decimal amount, std::string description,
                                     std::optional<std::string> relation, core::Date date) {
  // The line number is not set here; number_margin_lines gives it once the list is complete.
  storage::TransactionLine line;
  line.account_id = std::move(account);
  line.debit_credit = side;
  line.amount = amount;
  line.description = std::move(description);
  line.relation_id = std::move(relation);
  line.effective_date = date;
  return line;
}

// Numbers the lines from 1 in list order. It runs last because a sale may leave out the VAT line:
// with VAT the lines are 1 to 5, without it 1 to 4, with no gap.
void number_margin_lines(std::vector<storage::TransactionLine>& lines) {
  std::int64_t nr = 1;
  for (auto& line : lines) line.line_nr = nr++;
}

// The status of a good the conditional update did not change: not found, or
// no longer in stock.
DomainError margin_unchanged_good(storage::Connection& conn, std::string_view company_id,
                                  std::string_view good_id) {
  // The update reports just a count, so the good is read again on the same connection to learn the
  // reason. A failure of this read is returned in place of either reason.
  auto row = conn.query_one("SELECT status FROM margin_goods WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(good_id)});
  if (!row) return std::move(row.error());
  if (!*row) return DomainError::not_found("MarginGood", std::string(good_id));
  return margin_not_in_stock((*row)->str(0));
}

}  // namespace

storage::Result<core::Date> parse_margin_date(std::string_view text) {
  if (auto date = core::Date::parse(text)) return *date;
  return fail(DomainError::validation("error.margin.invalid_date"));
}

storage::Result<MarginPurchased> create_margin_good(storage::Pool& pool,
                                                    std::string_view company_id,
                                                    const NewMarginPurchase& purchase) {
  auto date = parse_margin_date(purchase.purchase_date);
  if (!date) return fail(std::move(date.error()));
  auto price = margin_price("purchase_price", purchase.purchase_price);
  if (!price) return fail(std::move(price.error()));
  // The id is made before anything is written, so the inserted row and the returned result carry
  // the same one on both roads.
  const std::string id = core::new_uuid_v4();
  const std::string company(company_id);
  // Shared by both roads: without a booking the transaction id is NULL, with one it links the good
  // to it. The price is stored as the text that was sent, not as the parsed decimal, and a missing
  // category becomes "general".
  auto insert_good = [&](storage::Connection& conn,
                         std::optional<std::int64_t> transaction_id) -> storage::Result<void> {
    auto inserted = conn.execute(
        "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
        "purchase_relation_id, purchase_transaction_id, status, category) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'in_stock', ?8)",
        {id, company, purchase.description, date->to_string(), purchase.purchase_price,
         margin_optional_text(purchase.purchase_relation_id),
         transaction_id ? storage::Value(*transaction_id) : storage::Value(storage::Null{}),
         purchase.category.value_or("general")});
    if (!inserted) return fail(std::move(inserted.error()));
    return {};
  };
  // Without auto_book the purchase is this single insert: no journal lines are made and the result
  // has no transaction id.
  if (!purchase.auto_book) {
    auto conn = pool.acquire();
    if (!conn) return fail(std::move(conn.error()));
    if (auto ok = insert_good(**conn, std::nullopt); !ok) return fail(std::move(ok.error()));
    return MarginPurchased{id, std::nullopt};
  }

  storage::Transaction t;
  t.company_id = company;
  t.journal_id = purchase.journal_id.value_or("INKOOP");
  t.description = "Inkoop margegoed: " + purchase.description;
  t.date = *date;
  journal::BookingOptions options;
  options.requester = purchase.requester;
  // The register's road answers no warnings: only the create road does.
  options.run_checks = false;
  // The lines are built in the hook because the stock account is a setting of the company and
  // needs a connection. The transaction t has been moved into the booking call by then, so the
  // hook works on `booking`. Both hooks capture locals by reference and so must not be run after
  // this function has returned.
  options.before_insert =
      [&](storage::Connection& conn,
          storage::Transaction& booking) -> storage::Result<journal::BeforeInsert> {
    const std::string stock =
        storage::setting_get(conn, booking.company_id, "margin_stock_account", "30000");
    // Both lines carry the same amount, so the booking balances: a good bought for 100 is 100
    // debit on stock and 100 credit on the payment account.
    booking.lines = {
        margin_line(stock, storage::DebitCredit::Debit, *price, booking.description,
                    purchase.purchase_relation_id, booking.date),
        margin_line(purchase.payment_account.value_or("11000"), storage::DebitCredit::Credit,
                    *price, booking.description, purchase.purchase_relation_id, booking.date)};
    number_margin_lines(booking.lines);
    return journal::BeforeInsert::book;
  };
  // The good can be inserted no earlier than this, since its row needs the id of the booking.
  options.in_transaction = [&](storage::Connection& conn,
                               std::int64_t transaction_id) -> storage::Result<void> {
    return insert_good(conn, transaction_id);
  };
  auto booked = journal::book_transaction(pool, std::move(t), options);
  if (!booked) return fail(std::move(booked.error()));
  // A booking can come back without an error and still have stopped. That is turned into a failure
  // here, so that success is not reported for a purchase that has no booking.
  if (booked->stopped()) return fail(DomainError::storage("margin purchase was not booked"));
  return MarginPurchased{id, booked->id};
}

storage::Result<void> write_off_margin_good(storage::Connection& conn, std::string_view company_id,
                                            std::string_view good_id) {
  // The update and the read that explains a miss share one write scope, and commit is reached only
  // when exactly one row changed. A good that is sold or already written off therefore gives an
  // error with its status, not a silent success.
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return fail(std::move(scope.error()));
  auto changed = conn.execute(
      "UPDATE margin_goods SET status = 'written_off' "
      "WHERE company_id = ?1 AND id = ?2 AND status = 'in_stock'",
      {std::string(company_id), std::string(good_id)});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed != 1) return fail(margin_unchanged_good(conn, company_id, good_id));
  return scope->commit();
}

storage::Result<MarginSold> sell_margin_good(storage::Pool& pool, std::string_view company_id,
                                             const MarginSale& sale) {
  auto date = parse_margin_date(sale.sale_date);
  if (!date) return fail(std::move(date.error()));
  auto price = margin_price("sale_price", sale.sale_price);
  if (!price) return fail(std::move(price.error()));

  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = sale.journal_id.value_or("VERKAE");
  t.date = *date;
  // Filled in two places: the before_insert hook sets the figures, and the transaction id follows
  // after the booking. Neither is returned unless the booking succeeded.
  MarginSold sold;
  journal::BookingOptions options;
  options.requester = sale.requester;
  options.run_checks = false;
  // Under the write lock: the good as it is now, its accounts and the lines,
  // so the test that it is in stock and the sale it allows are one unit.
  options.before_insert =
      [&](storage::Connection& conn,
          storage::Transaction& booking) -> storage::Result<journal::BeforeInsert> {
    auto row = conn.query_one(
        "SELECT status, purchase_price, description FROM margin_goods "
        "WHERE company_id = ?1 AND id = ?2",
        {booking.company_id, sale.good_id});
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(DomainError::not_found("MarginGood", sale.good_id));
    const storage::Row& good = **row;
    // The status is tested before the accounts and lines are worked out, so a good that is already
    // sold is reported as such and not as, say, a missing account.
    if (good.str(0) != "in_stock") return fail(margin_not_in_stock(good.str(0)));
    // The purchase price comes from the register and not from the request, so margin, VAT and the
    // stock line rest on what was recorded at purchase.
    const core::Decimal purchase = margin_stored_price(good.text(1));
    auto figures = compute_margin_vat(purchase, *price);
    if (!figures) return fail(margin_total_overflow());
    sold.figures = *figures;

    const std::string payment = sale.payment_account.value_or("13000");
    struct Account {
      std::string_view name;
      std::string id;
    };
    // The lines below pick accounts by index: 0 payment, 1 sales, 2 VAT, 3 stock, 4 purchase.
    // Reordering this list would post amounts to the wrong accounts without an error. The names
    // are the keys that the missing-accounts message shows.
    const std::array<Account, 5> accounts{{
        {"payment_account", payment},
        {"margin_sales_account",
         storage::setting_get(conn, booking.company_id, "margin_sales_account", "80000")},
        {"margin_vat_account",
         storage::setting_get(conn, booking.company_id, "margin_vat_account", "15030")},
        {"margin_stock_account",
         storage::setting_get(conn, booking.company_id, "margin_stock_account", "30000")},
        {"margin_purchase_account",
         storage::setting_get(conn, booking.company_id, "margin_purchase_account", "30100")},
    }};
    // The loop collects every absent account instead of stopping at the first, so one attempt
    // shows the whole list, for example "margin_vat_account=15030,margin_stock_account=30000". A
    // failing lookup is different: it ends the sale at once.
    std::string missing;
    for (const Account& account : accounts) {
      auto exists = storage::ledger_account_exists(conn, booking.company_id, account.id);
      if (!exists) return fail(std::move(exists.error()));
      if (*exists) continue;
      if (!missing.empty()) missing += ",";
      missing += fmt::format("{}={}", account.name, account.id);
    }
    if (!missing.empty()) {
      return fail(DomainError::validation("error.margin.accounts_missing|accounts=" + missing));
    }

    const std::string description = good.str(2);
    // The price already includes the VAT, so sales revenue is the price less that VAT. Bought for
    // 100 and sold for 150: VAT 8.68 and net sale 141.32, and the two credits together equal the
    // 150 debited to the payment account.
    auto net_sale = core::exact_sub(*price, figures->vat_on_margin);
    if (!net_sale) return fail(margin_total_overflow());
    booking.description = "Verkoop margegoed: " + description;
    booking.lines.clear();
    booking.lines.push_back(margin_line(accounts[0].id, storage::DebitCredit::Debit, *price,
                                        booking.description, sale.sale_relation_id, *date));
    booking.lines.push_back(margin_line(accounts[1].id, storage::DebitCredit::Credit, *net_sale,
                                        booking.description, sale.sale_relation_id, *date));
    // Without a positive margin there is no VAT line, and the booking still balances because the
    // net sale is then the full price. Bought for 150 and sold for 100: debits 100 and 150,
    // credits 100 and 150.
    if (figures->vat_on_margin.is_positive()) {
      booking.lines.push_back(margin_line(accounts[2].id, storage::DebitCredit::Credit,
                                          figures->vat_on_margin, "BTW marge: " + description,
                                          std::nullopt, *date));
    }
    // This line and the next move the good out of stock into cost at its purchase price. They
    // carry the same amount on opposite sides, so they must be kept or dropped together. Neither
    // has a relation, as they do not concern the buyer.
    booking.lines.push_back(margin_line(accounts[3].id, storage::DebitCredit::Credit, purchase,
                                        "Uitboeken voorraad: " + description, std::nullopt, *date));
    booking.lines.push_back(margin_line(accounts[4].id, storage::DebitCredit::Debit, purchase,
                                        "Kostprijs margegoed: " + description, std::nullopt,
                                        *date));
    number_margin_lines(booking.lines);
    return journal::BeforeInsert::book;
  };
  options.in_transaction = [&](storage::Connection& conn,
                               std::int64_t transaction_id) -> storage::Result<void> {
    // The status condition is repeated in the update itself, so the row changes only if the good
    // is still in stock at this moment. A count other than 1 fails the hook with the reason, and a
    // good cannot be marked sold twice.
    auto changed = conn.execute(
        "UPDATE margin_goods SET status = 'sold', sale_date = ?1, sale_price = ?2, "
        "sale_relation_id = ?3, sale_transaction_id = ?4 "
        "WHERE company_id = ?5 AND id = ?6 AND status = 'in_stock'",
        {date->to_string(), sale.sale_price, margin_optional_text(sale.sale_relation_id),
         transaction_id, std::string(company_id), sale.good_id});
    if (!changed) return fail(std::move(changed.error()));
    if (*changed != 1) return fail(margin_unchanged_good(conn, company_id, sale.good_id));
    return {};
  };
  auto booked = journal::book_transaction(pool, std::move(t), options);
  if (!booked) return fail(std::move(booked.error()));
  // As with a purchase, a booking that stopped without an error counts as a failure, and the
  // totals below are then not touched.
  if (booked->stopped()) return fail(DomainError::storage("margin sale was not booked"));
  sold.transaction_id = booked->id;

  // The month's totals are derived figures that any later recompute rewrites:
  // a failure here leaves the booked sale standing.
  if (auto conn = pool.acquire()) {
    (void)recompute_margin_period_totals(**conn, company_id, date->year(),
                                         static_cast<std::int32_t>(date->month()));
  }
  return sold;
}

storage::Result<std::vector<MarginGood>> list_margin_goods(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const MarginGoodsFilter& filter) {
  std::string sql(kMarginGoodColumns);
  std::vector<storage::Value> params{std::string(company_id)};
  // Each entry pairs a condition with the filter field it needs, and an unset field adds nothing.
  // The conditions contain only fixed text and a parameter number; the values themselves are
  // bound, never written into the SQL.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> conditions{{
      {" AND status = ?{}", &filter.status},
      {" AND category = ?{}", &filter.category},
      {" AND purchase_date >= ?{}", &filter.date_from},
      {" AND purchase_date <= ?{}", &filter.date_to},
  }};
  for (const auto& [condition, value] : conditions) {
    if (!*value) continue;
    // The value is added before the number is formatted, so params.size() is exactly its position.
    // With only category and date_from set, they become ?2 and ?3, after the company at ?1.
    params.emplace_back(**value);
    sql += fmt::format(fmt::runtime(condition), params.size());
  }
  sql += " ORDER BY purchase_date DESC";
  auto rows = conn.query(sql, params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<MarginGood> goods;
  goods.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    goods.push_back(margin_good_from_row(r));
    // One good whose margin leaves the decimal range fails the whole list; no partial list is
    // returned.
    if (auto ok = fill_listed_margin(goods.back()); !ok) return fail(std::move(ok.error()));
  }
  return goods;
}

storage::Result<MarginGood> get_margin_good(storage::Connection& conn, std::string_view company_id,
                                            std::string_view id) {
  // The company stays part of the condition, so the id of another company's good is answered as
  // not found.
  auto row = conn.query_one(std::string(kMarginGoodColumns) + " AND id = ?2",
                            {std::string(company_id), std::string(id)});
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(DomainError::not_found("MarginGood", std::string(id)));
  MarginGood good = margin_good_from_row(**row);
  if (auto ok = fill_listed_margin(good); !ok) return fail(std::move(ok.error()));
  return good;
}

storage::Result<MarginReport> margin_report(storage::Connection& conn, std::string_view company_id,
                                            std::int32_t year,
                                            std::optional<std::int64_t> quarter) {
  MarginReport report;
  report.method = storage::setting_get(conn, company_id, "margin_scheme_method", "per_article");
  std::uint32_t first_month = 1;
  std::uint32_t last_month = 12;
  report.period = std::to_string(year);
  if (quarter) {
    // The bounds are tested while the quarter is still 64 bits wide and signed; the cast below
    // would otherwise wrap a negative or very large value.
    if (*quarter < 1 || *quarter > 4) {
      return fail(DomainError::validation(
          fmt::format("error.margin.invalid_quarter|quarter={}", *quarter)));
    }
    // Gives the first month of the quarter: 1 becomes 1, 3 becomes 7 and 4 becomes 10. Adding 2
    // gives the last, so the third quarter runs from July to September.
    first_month = static_cast<std::uint32_t>(*quarter) * 3 - 2;
    last_month = first_month + 2;
    report.period = fmt::format("Q{} {}", *quarter, year);
  }
  auto first = core::Date::from_ymd(year, first_month, 1);
  if (!first) {
    return fail(DomainError::validation(
        fmt::format("error.invalid_date|year={}&month={}&day=1", year, first_month)));
  }
  // Read without a test, because the year has just made a valid date and last_month is 12 at most.
  // The check on `first` must therefore stay ahead of this line.
  const core::Date last = core::Date::from_ymd(year, last_month, 1)->last_of_month();
  // Goods are selected by sale date alone, so one bought in an earlier year counts in the period
  // in which it was sold, with its full purchase price.
  auto rows = conn.query(std::string(kMarginGoodColumns) +
                             " AND status = 'sold' AND sale_date >= ?2 AND sale_date <= ?3 "
                             "ORDER BY sale_date",
                         {std::string(company_id), first->to_string(), last.to_string()});
  if (!rows) return fail(std::move(rows.error()));
  std::vector<core::Decimal> purchases, sales, margins, vats;
  for (const storage::Row& r : *rows) {
    MarginGood g = margin_good_from_row(r);
    const core::Decimal purchase = margin_stored_price(g.purchase_price);
    const core::Decimal sale = margin_stored_price(g.sale_price);
    // VAT is worked out per good and then added up, so a loss on one good does not lower the VAT
    // on another. Two goods with margins 121 and -121 give total margin 0 but total VAT 21. The
    // month totals compute VAT once on the month's margin and can therefore differ from this
    // report.
    auto figures = compute_margin_vat(purchase, sale);
    if (!figures) return fail(margin_total_overflow());
    purchases.push_back(purchase);
    sales.push_back(sale);
    margins.push_back(figures->margin);
    vats.push_back(figures->vat_on_margin);
    g.margin = figures->margin.to_string();
    g.vat_on_margin = figures->vat_on_margin.to_string();
    report.items.push_back(std::move(g));
  }
  auto total_purchases = core::exact_sum(purchases);
  auto total_sales = core::exact_sum(sales);
  auto total_margin = core::exact_sum(margins);
  auto total_vat = core::exact_sum(vats);
  // Each good may fit while a total does not, so the four sums are tested again before they are
  // read.
  if (!total_purchases || !total_sales || !total_margin || !total_vat) {
    return fail(margin_total_overflow());
  }
  report.total_purchases = *total_purchases;
  report.total_sales = *total_sales;
  report.total_margin = *total_margin;
  report.total_vat = *total_vat;
  // This counts the stock as it stands when the report is read; the year and quarter do not limit
  // it.
  auto in_stock = conn.query_one(
      "SELECT COUNT(*) FROM margin_goods WHERE company_id = ?1 AND status = 'in_stock'",
      {std::string(company_id)});
  if (!in_stock) return fail(std::move(in_stock.error()));
  report.goods_in_stock = *in_stock ? (*in_stock)->int64(0) : 0;
  return report;
}

}  // namespace tallvane::margin
