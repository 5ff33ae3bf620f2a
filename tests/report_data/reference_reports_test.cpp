// Every report that reads lines in one pass, against a plain computation over
// the same random books: bookings over three years, held ones, period 0 and
// period 13, lines in a foreign currency (a base amount beside the amount),
// amounts beyond cents, lines on an account outside the chart, lines tagged
// in two dimensions or in one or none, and booking numbers out of date
// order. The reference keeps the generated lines in memory and adds them up
// line by line; every figure must equal it to the cent (and in scale).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/values.hpp"
#include "banking/open_items.hpp"
#include "budgets/budget_variance.hpp"
#include "companies/year_end_close.hpp"
#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/decimal_sum.hpp"
#include "core/json_reader.hpp"
#include "custom_reports/report_engine.hpp"
#include "report_data/forecast_data.hpp"
#include "report_data/report_loader.hpp"
#include "reports/liquidity_forecast.hpp"
#include "reports/open_relations.hpp"
#include "scenarios/scenarios.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::report_data::reference_tests {
namespace {

constexpr std::string_view kBooks = "rnd";

// One row of the reference chart. The balance flag becomes account_type "Balance" or "ProfitLoss"
// in the database and decides in the reference sums whether a line counts towards the result or
// towards a balance.
struct RefAccount {
  std::string id;
  std::string description;
  bool balance;
};
// The leading digits carry meaning in the tests below: 10 and 11 are liquid accounts, 13 and 16
// hold open items, and 8 turns the sign in the budget comparison. The generator draws an index
// from this list, so adding or removing an account changes the generated books.
const std::vector<RefAccount> kAccounts = {
    {"0500", "Inventaris", true}, {"1000", "Kas", true},      {"1100", "Bank", true},
    {"1300", "Debiteuren", true}, {"1600", "Crediteuren", true}, {"4000", "Lonen", false},
    {"4300", "Huur", false},      {"7000", "Inkopen", false},  {"8000", "Omzet", false},
    {"8010", "Omzet hoog", false}, {"8100", "Omzet laag", false}};
// No ledger_accounts row is inserted for this id, so chart_account() finds nothing for it. Some
// reports must leave its lines out and others must show them under the bare id.
constexpr std::string_view kOutsideChart = "9999";
// The result account and memorial journal of the year-end close (the
// settings' defaults).
constexpr std::string_view kResultAccount = "99998";

// One generated line, kept in memory as it is written to the database. Amounts are whole
// thousandths so that the reference needs no decimal or floating-point arithmetic until a test
// asks for it.
struct RefLine {
  std::int64_t line_nr;
  std::string account;
  bool debit;
  std::int64_t mills;                       // the amount in thousandths
  std::optional<std::int64_t> base_mills;   // the base-currency amount, when foreign
  std::optional<std::string> cc;            // the value of dimension "cc"
  std::optional<std::string> prj;           // the value of dimension "prj"
  std::optional<std::string> relation;
  std::optional<std::string> invoice_ref;
  std::optional<std::string> doc_ref;
  // The base-currency amount takes precedence: a line of 1.000 with a base amount of 1.105 counts
  // as 1105. The reference sums all go through this method, so a report that added up the foreign
  // amount would differ.
  std::int64_t counted_mills() const { return base_mills.value_or(mills); }
};

// A booking with its lines. The year and period are stored apart from the date, and the tests
// select by one or the other: an opening booking has period 0 but is dated 1 January, so a filter
// by date includes it and a filter on periods 1 to 12 does not.
struct RefBooking {
  std::int64_t id;
  std::string journal;
  std::string date;
  std::int32_t year;
  std::int32_t period;
  bool posted;
  std::vector<RefLine> lines;
  bool closing = false;  // a year-end closing booking in the memorial journal
};

// Whole cents get two decimals and anything finer gets three: 12050 is "12.05" and 12345 is
// "12.345". The text decides the scale of the stored amount, which matters because results are
// compared as text. The sign is taken off first, since -50 / 1000 is 0 and would lose it.
std::string mills_text(std::int64_t mills) {
  const std::string sign = mills < 0 ? "-" : "";
  const std::int64_t m = mills < 0 ? -mills : mills;
  if (m % 10 == 0) {
    return sign + std::to_string(m / 1000) + "." + (m / 10 % 100 < 10 ? "0" : "") +
           std::to_string(m / 10 % 100);
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s%lld.%03lld", sign.c_str(), static_cast<long long>(m / 1000),
                static_cast<long long>(m % 1000));
  return text;
}

// Thousandths to cents, half to even.
std::int64_t half_even_cents(std::int64_t mills) {
  const bool negative = mills < 0;
  std::int64_t m = negative ? -mills : mills;
  std::int64_t cents = m / 10;
  const std::int64_t rest = m % 10;
  // Only an exact half looks at the cent before it: 12345 has 1234 cents and rest 5, and stays
  // 1234 because that is even, while 12355 goes from 1235 to 1236. Working on the absolute value
  // makes negative amounts round the same way, so -12355 gives -1236.
  if (rest > 5 || (rest == 5 && cents % 2 == 1)) ++cents;
  return negative ? -cents : cents;
}

std::string cents_text(std::int64_t cents) {
  const bool negative = cents < 0;
  const std::int64_t c = negative ? -cents : cents;
  char text[40];
  // The sign is printed separately because the whole part of -5 cents is 0; the result is "-0.05".
  std::snprintf(text, sizeof text, "%s%lld.%02lld", negative ? "-" : "",
                static_cast<long long>(c / 100), static_cast<long long>(c % 100));
  return text;
}

core::Decimal dec(std::string_view text) { return core::Decimal::parse(text).value(); }

// A decimal sum the plain way: line by line, exactly.
void add(core::Decimal& total, const core::Decimal& amount) {
  total = core::exact_add(total, amount).value();
}

// SetUp() writes the company, its chart, journals and dimensions, and generate() then fills books_
// and stores the same bookings. Tests compute their expectation from books_ and accounts_ and
// compare it with what a report reads from the database. The derived fixtures change by_year_ or
// id_stride_ before this SetUp() runs, because both are read while the books are made.
class ReferenceReportsTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal failure in the base SetUp() returns only from that function, so without this check
    // the inserts would go on regardless.
    if (HasFatalFailure()) return;
    add_company(kBooks, "Willekeurig BV");
    const std::string company(kBooks);
    accounts_ = kAccounts;
    // The generated lines draw from kAccounts, so this account gets its lines from the closing
    // bookings alone. It joins the chart only in the fixture that has them; elsewhere it would be
    // an extra account without lines.
    if (by_year_) accounts_.push_back({std::string(kResultAccount), "Resultaat", true});
    for (const RefAccount& a : accounts_) {
      exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
           "VALUES (?1, ?2, ?3, ?4)",
           {company, a.id, a.description, std::string(a.balance ? "Balance" : "ProfitLoss")});
    }
    // generate() draws from the first three journals; MEMO is reserved for the closing bookings.
    for (const auto& [id, type] : {std::pair{"MEM", "Memorial"}, {"BANK", "Bank"},
                                   {"VERK", "Sales"}, {"MEMO", "Memorial"}}) {
      exec("INSERT INTO journals (company_id, id, description, journal_type) "
           "VALUES (?1, ?2, ?3, ?4)",
           {company, std::string(id), std::string("Dagboek ") + id, std::string(type)});
    }
    // The ids "cc" and "prj" are what lines and report definitions refer to.
    exec("INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES "
         "('cc', ?1, 'KP', 'Kostenplaats'), ('prj', ?1, 'PRJ', 'Project')",
         {company});
    // Ids and codes run in step, "cc2" with "KP-2" and "p2" with "P-2". The expected row labels
    // are built by cutting the prefix off the id, so both loops must keep this pattern.
    for (int i = 1; i <= 3; ++i) {
      exec("INSERT INTO analysis_values (id, company_id, dimension_id, code, name) "
           "VALUES (?1, ?2, 'cc', ?3, ?4)",
           {"cc" + std::to_string(i), company, "KP-" + std::to_string(i),
            "Kostenplaats " + std::to_string(i)});
    }
    for (int i = 1; i <= 4; ++i) {
      exec("INSERT INTO analysis_values (id, company_id, dimension_id, code, name) "
           "VALUES (?1, ?2, 'prj', ?3, ?4)",
           {"p" + std::to_string(i), company, "P-" + std::to_string(i),
            "Project " + std::to_string(i)});
    }
    generate();
  }

  // Makes the books from one seeded generator, optionally renumbers them, and writes them out.
  // Every pick() moves the shared stream on, so inserting, removing or reordering a draw changes
  // all bookings after it. std::shuffle is not specified down to its result, so another standard
  // library may produce other books; the tests hold no fixed totals and derive their expectations
  // from books_.
  void generate() {
    std::mt19937 rnd(61);
    // Returns 0 to n - 1; n must be above zero because of the modulo.
    const auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    constexpr int kBookingCount = 360;
    std::vector<std::int64_t> ids(kBookingCount);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), rnd);  // numbers out of date order
    const char* journals[] = {"MEM", "BANK", "VERK"};
    for (int b = 0; b < kBookingCount; ++b) {
      RefBooking booking;
      booking.id = ids[static_cast<std::size_t>(b)];
      booking.journal = journals[pick(3)];
      booking.year = 2023 + pick(3);
      int month = 1 + pick(12);
      // Stopping at day 28 makes the date valid in every month.
      int day = 1 + pick(28);
      booking.period = month;
      // One booking in twenty is an opening and one in twenty falls in the closing period. The
      // month and day are drawn first and then overwritten, so each kind of booking takes the same
      // number of draws here.
      const int kind = pick(20);
      if (kind == 0) {  // an opening booking
        booking.period = 0;
        month = 1;
        day = 1;
      } else if (kind == 1) {  // the closing period
        booking.period = 13;
        month = 12;
        day = 31;
      }
      char date[40];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", booking.year, month, day);
      booking.date = date;
      // One booking in ten is held. Most reports must skip these, but the scenario totals and the
      // value usage count them.
      booking.posted = pick(10) != 0;
      // Two to four lines, each with its own side and amount, so debit and credit of a generated
      // booking need not be equal. The reports under test are compared on sums of lines and not on
      // balanced bookings.
      const int lines = 2 + pick(3);
      for (int n = 1; n <= lines; ++n) {
        RefLine line;
        line.line_nr = n;
        line.account = pick(30) == 0 ? std::string(kOutsideChart)
                                     : kAccounts[static_cast<std::size_t>(pick(
                                                     static_cast<int>(kAccounts.size())))]
                                           .id;
        line.debit = pick(2) == 0;
        // A multiple of ten thousandths is a whole number of cents, from 0.01 up to 20000.00.
        line.mills = (1 + pick(2000000)) * 10;
        if (pick(8) == 0) line.mills = 1 + pick(2000000);  // beyond cents
        // The base amount differs from the amount for every foreign line. With 12300 it is 13530 +
        // 5 = 13535, an exact half cent, so the custom reports' half-to-even rounding is exercised
        // as well.
        if (pick(8) == 0) line.base_mills = line.mills * 11 / 10 + 5;
        // Both dimensions are drawn independently with a chance of three in five, which yields
        // lines with two tags, one tag or none.
        if (pick(5) < 3) line.cc = "cc" + std::to_string(1 + pick(3));
        if (pick(5) < 3) line.prj = "p" + std::to_string(1 + pick(4));
        add_invoice_fields(b, n, line);
        booking.lines.push_back(std::move(line));
      }
      books_.push_back(std::move(booking));
    }
    // The order matters: renumbering assigns 1, 2, 3 and so on, the stride then spreads the
    // numbers, and only after that are the rows written. books_ holds the final numbers, so the
    // reference can count distinct bookings by id.
    if (by_year_) number_by_year();
    for (RefBooking& b : books_) b.id *= id_stride_;
    const std::string company(kBooks);
    exec("BEGIN");
    // Eleven relations, R0 to R10, match the modulus 11 in add_invoice_fields(); they are stored
    // before the lines that refer to them.
    for (int r = 0; r < 11; ++r) {
      exec("INSERT INTO relations (company_id, id, name) VALUES (?1, ?2, ?3)",
           {company, "R" + std::to_string(r), "Relatie " + std::to_string(r)});
    }
    for (const RefBooking& b : books_) {
      exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
           "fiscal_year, date, is_posted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
           {company, b.id, b.journal,
            b.closing ? "Year-end closing " + std::to_string(b.year) : std::string("b"),
            std::int64_t{b.period}, std::int64_t{b.year}, b.date, std::int64_t{b.posted ? 1 : 0}});
      for (const RefLine& l : b.lines) {
        // A missing value becomes NULL while an empty string stays an empty string. Blank invoice
        // references are generated on purpose, so the two must remain distinct in the database.
        const auto optional_text = [](const std::optional<std::string>& t) {
          return t ? storage::Value(*t) : storage::Value(storage::Null{});
        };
        exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, description, amount, base_amount, debit_credit, relation_id, "
             "invoice_ref, doc_ref) "
             "VALUES (?1, ?2, ?3, ?4, ?5, 'l', ?6, ?7, ?8, ?9, ?10, ?11)",
             {company, b.id, l.line_nr, l.account, b.date, mills_text(l.mills),
              l.base_mills ? storage::Value(mills_text(*l.base_mills))
                           : storage::Value(storage::Null{}),
              std::string(l.debit ? "Debit" : "Credit"), optional_text(l.relation),
              optional_text(l.invoice_ref), optional_text(l.doc_ref)});
        // An untagged dimension leaves no row at all, which is what the "(none)" rows of the
        // custom reports rest on.
        for (const auto& [dimension, value] : {std::pair{"cc", l.cc}, {"prj", l.prj}}) {
          if (!value) continue;
          exec("INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
               "dimension_id, value_id) VALUES (?1, ?2, ?3, ?4, ?5)",
               {company, b.id, l.line_nr, std::string(dimension), *value});
        }
      }
    }
    exec("COMMIT");
  }

  // Relations, invoice numbers and document references of the receivable
  // and payable lines (and of a few others), drawn from the booking's place
  // and line number so that the random stream stays as it was: invoices
  // of several lines over years (paid, partly paid, paid too much), a
  // blank reference, lines without a relation with and without a party.
  static void add_invoice_fields(int b, int n, RefLine& line) {
    // Lines on 1300 and 1600 are all considered, and of the others those where b + n is divisible
    // by four. For example b = 1, n = 3 gives relation R10 from (7 + 3) % 11 and invoice F-6 from
    // (3 + 3) % 60.
    const bool open_items_account = line.account == "1300" || line.account == "1600";
    if (!open_items_account && (b + n) % 4 != 0) return;
    if ((b + n) % 9 != 0) line.relation = "R" + std::to_string((b * 7 + n) % 11);
    // Three cases of reference arise here: blank when b + n is divisible by 13, absent when it is
    // otherwise divisible by 5, and a number in the rest. The sixty numbers recur over the 360
    // bookings, so one invoice number turns up in several bookings and with different relations.
    if ((b + n) % 13 == 0) {
      line.invoice_ref = "";
    } else if ((b + n) % 5 != 0) {
      line.invoice_ref = "F-" + std::to_string((b * 3 + n) % 60);
    }
    // For lines without a relation the booking decides the party: none when b % 3 is 0, and a text
    // such as "Lev 0" otherwise. When b % 3 is 1 and there is an invoice reference, the next line
    // replaces that text with the reference itself. So b = 7, n = 2 first gets "Lev 3" and ends
    // with "F-23", while b = 8, n = 1 keeps "Lev 0".
    if (!line.relation && b % 3 != 0) line.doc_ref = "Lev " + std::to_string(b % 4);
    if (!line.relation && b % 3 == 1 && line.invoice_ref) line.doc_ref = *line.invoice_ref;
  }

  // Numbers the bookings year after year, as they are when entered in
  // order (held ones among them), and ends 2023 and 2024 each with its
  // closing booking, which moves a result onto the result account.
  void number_by_year() {
    // 2025 gets no closing booking and so remains an open year.
    for (const std::int32_t year : {2023, 2024}) {
      RefBooking close;
      close.journal = "MEMO";
      close.year = year;
      close.date = std::to_string(year) + "-12-31";
      close.period = 13;
      close.posted = true;
      close.closing = true;
      // The closing moves a fixed 123456.78 from 8000 to the result account. The figure is not
      // derived from the books; the tests only need a recognisable line on each of the two
      // accounts.
      close.lines.push_back({1, "8000", true, 123456780, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt});
      close.lines.push_back({2, std::string(kResultAccount), false, 123456780, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt});
      books_.push_back(std::move(close));
    }
    // The closings were appended last and the sort is stable, so each ends up as the final booking
    // of its own year. Numbering then makes every year one unbroken run, 1 to 362 in total, while
    // dates within a year remain in random order.
    std::stable_sort(books_.begin(), books_.end(),
                     [](const RefBooking& a, const RefBooking& b) { return a.year < b.year; });
    std::int64_t next = 1;
    for (RefBooking& b : books_) b.id = next++;
  }

  // Returns null for an account outside this fixture's chart, which callers use as the test for
  // leaving a line out. The result account is found only when by_year_ is set. The pointer refers
  // into accounts_ and holds as long as that vector is unchanged.
  const RefAccount* chart_account(std::string_view id) const {
    for (const RefAccount& a : accounts_) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  // The custom report's rows as code -> the texts of its value cells.
  std::map<std::string, std::vector<std::string>> run(const std::string& definition) {
    // A definition that does not parse, or a report that fails, is recorded as a test failure and
    // yields an empty map, so that the remaining cases still run.
    auto config = core::json::read_text(definition, custom_reports::read_ReportConfig);
    EXPECT_TRUE(config) << definition;
    if (!config) return {};
    // A fixed clock keeps the outcome independent of the day the test runs.
    const core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00"));
    auto result = custom_reports::run_custom_report(db(), kBooks, *config, clock);
    EXPECT_TRUE(result) << result.error().display();
    std::map<std::string, std::vector<std::string>> out;
    if (!result) return out;
    for (const custom_reports::ReportRow& row : result->rows) {
      std::vector<std::string> cells;
      for (const auto& cell : row.cells) cells.push_back(cell ? cell->to_string() : "-");
      // The map sorts by key, so the order in which the report returns its rows is not compared.
      // An absent cell shows as "-", which differs from "0.00".
      out[row.code + " | " + row.label] = std::move(cells);
    }
    return out;
  }

  // Defined further down as members, so that tests of different fixtures can run the same check
  // over differently numbered books.
  void check_ledger_totals();
  void check_custom_reports();

  std::vector<RefBooking> books_;
  std::vector<RefAccount> accounts_;
  bool by_year_ = false;  // bookings numbered year after year, with closings
  std::int64_t id_stride_ = 1;  // booking numbers far apart when above 1
};

// The same books with booking numbers far apart, which the custom reports
// meet by sorting rather than by a table of numbers.
class ReferenceReportsSparseTest : public ReferenceReportsTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), which multiplies the ids while making the books; the highest
    // number becomes 360 * 10007 = 3602520.
    id_stride_ = 10007;
    ReferenceReportsTest::SetUp();
  }
};

// The same books numbered year after year, so that the ledger reads find a
// year's bookings as a run of numbers, with held bookings and closing
// bookings within the runs.
class ReferenceReportsByYearTest : public ReferenceReportsTest {
 protected:
  void SetUp() override {
    // Must precede the base SetUp(), which reads the flag both for the chart and for the
    // numbering.
    by_year_ = true;
    ReferenceReportsTest::SetUp();
  }
};

// Per row "code | label" the cents of each column, by a line's own rules.
using RefCells = std::map<std::string, std::vector<std::int64_t>>;

// Brings the expected cents into the form run() returns. A row with at least one counted line has
// "0.00" in its untouched columns, so the report must fill those cells and not leave them absent.
std::map<std::string, std::vector<std::string>> as_texts(const RefCells& cells) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [row, values] : cells) {
    for (std::int64_t c : values) out[row].push_back(cents_text(c));
  }
  return out;
}

TEST_F(ReferenceReportsTest, EveryCustomReportEqualsTheLineByLineSums) { check_custom_reports(); }

TEST_F(ReferenceReportsSparseTest, EveryCustomReportOverFarApartBookingNumbersEqualsTheLineSums) {
  check_custom_reports();
}

// Each case pairs a report definition with a place function that restates its filter and grouping
// in plain code. Every line of the books is offered to that function, and the cells it adds up are
// compared with the report's answer. A change to a definition therefore needs the same change in
// its place function.
void ReferenceReportsTest::check_custom_reports() {
  // Turns "2024-03-15" into column 2; the columns count from January as 0.
  const auto month_of = [](const std::string& date) { return std::stoi(date.substr(5, 2)) - 1; };
  struct Case {
    const char* name;
    std::string definition;
    std::size_t columns;
    // The row and column of a line, or no row when it does not count.
    std::function<std::optional<std::pair<std::string, std::size_t>>(const RefBooking&,
                                                                    const RefLine&)>
        place;
    // A plain function pointer, so only lambdas without captures fit here; place is a
    // std::function because it refers to local helpers.
    std::int64_t (*cents)(const RefLine&);
  };
  // Each line is rounded to cents before it is added, not the sum afterwards. Two debit lines of
  // 0.005 give 0.00 this way, whereas their exact sum would be 0.01.
  const auto signed_cents = [](const RefLine& l) {
    const std::int64_t c = half_even_cents(l.counted_mills());
    return l.debit ? c : -c;
  };
  // This text closes the columns and the filter but not the definition; the cases that use it
  // append the last brace.
  const std::string month_columns =
      R"("columns":{"type":"period","granularity":"month"},"filter":{"date_range":)"
      R"({"from":"2024-01-01","to":"2024-12-31"}})";
  // ISO dates compare correctly as text. The selection goes by date and not by period, so opening
  // bookings land in January and those of period 13 in December.
  const auto in_2024 = [](const RefBooking& b) {
    return b.posted && b.date >= "2024-01-01" && b.date <= "2024-12-31";
  };
  std::vector<Case> cases;
  cases.push_back(
      {"account by month", R"({"rows":{"type":"account"},)" + month_columns + "}", 12,
       [&](const RefBooking& b, const RefLine& l)
           -> std::optional<std::pair<std::string, std::size_t>> {
         if (!in_2024(b)) return std::nullopt;
         const RefAccount* a = chart_account(l.account);
         // A line outside the chart still gets a row, with the account id as its label: "9999 |
         // 9999".
         return std::pair{l.account + " | " + (a ? a->description : l.account),
                          static_cast<std::size_t>(month_of(b.date))};
       },
       signed_cents});
  cases.push_back(
      {"cost centre by month",
       R"({"rows":{"type":"dimension","dimension_id":"cc"},)" + month_columns + "}", 12,
       [&](const RefBooking& b, const RefLine& l)
           -> std::optional<std::pair<std::string, std::size_t>> {
         if (!in_2024(b)) return std::nullopt;
         // The tag "cc1" becomes "KP-1 | Kostenplaats 1"; untagged lines gather in one row of
         // their own.
         const std::string row = l.cc ? "KP-" + l.cc->substr(2) + " | Kostenplaats " +
                                            l.cc->substr(2)
                                      : "(none) | (geen tag)";
         return std::pair{row, static_cast<std::size_t>(month_of(b.date))};
       },
       signed_cents});
  cases.push_back(
      {"account group against the year before",
       R"({"rows":{"type":"account_group","level":2},"columns":{"type":"comparison",)"
       R"("current_year":2025,"previous_year":2024,"include_variance":false}})",
       2,
       [&](const RefBooking& b, const RefLine& l)
           -> std::optional<std::pair<std::string, std::size_t>> {
         // This comparison goes by fiscal year. Only 2024 and 2025 pass, with the current year in
         // column 0. Level 2 groups on the first two digits, so 8000 and 8010 both fall under "80
         // | 80".
         if (!b.posted || b.year < 2024) return std::nullopt;
         const std::string group = l.account.substr(0, 2);
         return std::pair{group + " | " + group, static_cast<std::size_t>(b.year == 2025 ? 0 : 1)};
       },
       signed_cents});
  // The measure counts lines. Each counted line adds 100 cents, so that cents_text() renders seven
  // lines as "7.00", the form in which the report gives a count.
  cases.push_back(
      {"journals, lines of two projects within an account range",
       R"({"rows":{"type":"journal"},"columns":{"type":"total"},"measure":"line_count",)"
       R"("filter":{"date_range":{"from":"2023-01-01","to":"2025-12-31"},)"
       R"("account_range":["1000","7999"],)"
       R"("dimension_filters":[{"dimension_id":"prj","value_ids":["p1","p2"]}]}})",
       1,
       [&](const RefBooking& b, const RefLine& l)
           -> std::optional<std::pair<std::string, std::size_t>> {
         // Account ids are compared as text and both ends of the range belong to it; 0500, the
         // 8000s and 9999 fall outside.
         if (!b.posted || l.account < "1000" || l.account > "7999") return std::nullopt;
         if (!l.prj || (*l.prj != "p1" && *l.prj != "p2")) return std::nullopt;
         return std::pair{b.journal + " | Dagboek " + b.journal, std::size_t{0}};
       },
       [](const RefLine&) { return std::int64_t{100}; }});
  // Debit lines are placed but contribute zero. A project whose matching lines are all debits
  // therefore still has a row, reading "0.00".
  cases.push_back(
      {"projects, credit total of listed accounts in listed journals",
       R"({"rows":{"type":"dimension","dimension_id":"prj"},"columns":{"type":"total"},)"
       R"("measure":"credit_total","filter":{"date_range":{"from":"2024-03-01","to":"2025-02-28"},)"
       R"("account_ids":["8000","8010","9999","1100"],"journal_ids":["VERK","BANK"],)"
       R"("dimension_filters":[{"dimension_id":"cc","value_ids":["cc1","cc3"]}]}})",
       1,
       [&](const RefBooking& b, const RefLine& l)
           -> std::optional<std::pair<std::string, std::size_t>> {
         if (!b.posted || b.date < "2024-03-01" || b.date > "2025-02-28") return std::nullopt;
         // The definition lists VERK and BANK. In the fixtures that run this check, MEM is the
         // only other journal with bookings, so excluding it is the same filter.
         if (b.journal == "MEM") return std::nullopt;
         if (l.account != "8000" && l.account != "8010" && l.account != "9999" &&
             l.account != "1100") {
           return std::nullopt;
         }
         if (!l.cc || *l.cc == "cc2") return std::nullopt;
         const std::string row =
             l.prj ? "P-" + l.prj->substr(1) + " | Project " + l.prj->substr(1)
                   : "(none) | (geen tag)";
         return std::pair{row, std::size_t{0}};
       },
       [](const RefLine& l) { return l.debit ? std::int64_t{0} : half_even_cents(l.counted_mills()); }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefCells expected;
    for (const RefBooking& b : books_) {
      for (const RefLine& l : b.lines) {
        const auto placed = c.place(b, l);
        if (!placed) continue;
        auto& cells = expected[placed->first];
        // A row comes into being with its first counted line and gets all its columns at once, set
        // to zero.
        cells.resize(c.columns, 0);
        cells[placed->second] += c.cents(l);
      }
    }
    auto got = run(c.definition);
    // The comparison's answer carries no difference columns here.
    EXPECT_EQ(got, as_texts(expected));
    // Two empty maps would be equal, so each case must have matched something.
    EXPECT_FALSE(expected.empty());
  }
}

// Debit and credit per account of the posted lines, by the year's own lines
// or carried from the latest opening year on.
struct RefTotals {
  std::map<std::string, std::pair<core::Decimal, core::Decimal>> by_account;
};

TEST_F(ReferenceReportsTest, LedgerTotalsAndEveryYearOfTheMultiYearPassEqualTheLineSums) {
  check_ledger_totals();
}

TEST_F(ReferenceReportsByYearTest, LedgerTotalsFromRunsOfBookingNumbersEqualTheLineSums) {
  check_ledger_totals();
}

// An earlier year's closing line on the result account is not carried: the
// opening balance stands for it.
void ReferenceReportsTest::check_ledger_totals() {
  // Unlike the custom reports, these totals keep the thousandths: nothing is rounded before or
  // after adding.
  const auto counted = [](const RefLine& l) { return dec(mills_text(l.counted_mills())); };
  const std::vector<std::int32_t> years = {2023, 2024, 2025};
  // Without carry only the year's own posted lines count. With carry all years up to it count,
  // except that an account with an opening booking starts from the latest opening year. Say 1100
  // has openings in 2023 and 2024: for 2025 its 2023 lines are dropped, and those of 2024, the
  // opening included, and 2025 are added.
  const auto reference = [&](std::int32_t year, bool carry) {
    // The latest year up to `year` with a posted period-0 line on the account.
    std::map<std::string, std::int32_t> opening;
    for (const RefBooking& b : books_) {
      if (!carry || !b.posted || b.period != 0 || b.year > year) continue;
      for (const RefLine& l : b.lines) {
        // The books are not in year order in every fixture, hence the maximum and not simply the
        // last one seen.
        auto [it, fresh] = opening.try_emplace(l.account, b.year);
        if (!fresh) it->second = std::max(it->second, b.year);
      }
    }
    std::map<std::string, std::pair<core::Decimal, core::Decimal>> out;
    // Every account of the chart gets an entry up front, since the report lists accounts without
    // lines too.
    for (const RefAccount& a : accounts_) out[a.id];
    for (const RefBooking& b : books_) {
      if (!b.posted || b.year > year || (!carry && b.year != year)) continue;
      for (const RefLine& l : b.lines) {
        auto it = out.find(l.account);
        if (it == out.end()) continue;
        // This applies to earlier years only: for 2024 the closing of 2024 counts and that of 2023
        // does not. The closing's other line, on 8000, is carried like any other.
        if (b.closing && b.year < year && l.account == kResultAccount) continue;
        if (auto o = opening.find(l.account); o != opening.end() && b.year < o->second) continue;
        add(l.debit ? it->second.first : it->second.second, counted(l));
      }
    }
    return out;
  };
  // Comparing text and not values makes a difference in scale, such as "1.5" against "1.50", a
  // failure too.
  const auto as_map = [](const std::vector<reports::AccountTotals>& totals) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : totals) out[t.account.id] = {t.debit.to_string(), t.credit.to_string()};
    return out;
  };
  const auto ref_map = [](const std::map<std::string, std::pair<core::Decimal, core::Decimal>>& m) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& [id, dc] : m) out[id] = {dc.first.to_string(), dc.second.to_string()};
    return out;
  };
  // One call covers all three years; the account outside the chart is passed along because the
  // movements must report it. Its balances and movements are then held against the same reference
  // as the separate load_account_totals() calls.
  auto multi = load_years_totals(db(), kBooks, years, {std::string(kOutsideChart)});
  ASSERT_TRUE(multi) << multi.error().display();
  ASSERT_EQ(multi->size(), years.size());
  for (std::size_t k = 0; k < years.size(); ++k) {
    const std::int32_t year = years[k];
    SCOPED_TRACE(year);
    for (bool carry : {false, true}) {
      LineSelection selection;
      selection.fiscal_year = year;
      selection.carry_earlier_years = carry;
      auto totals = load_account_totals(db(), kBooks, selection);
      ASSERT_TRUE(totals) << totals.error().display();
      EXPECT_EQ(as_map(*totals), ref_map(reference(year, carry))) << "carried: " << carry;
    }
    EXPECT_EQ(as_map((*multi)[k].balances), ref_map(reference(year, true)));
    // The movements hold the account outside the chart too.
    auto movements = reference(year, false);
    for (const RefBooking& b : books_) {
      if (!b.posted || b.year != year) continue;
      for (const RefLine& l : b.lines) {
        if (l.account != kOutsideChart) continue;
        add(l.debit ? movements[l.account].first : movements[l.account].second, counted(l));
      }
    }
    // The account must be listed with zero totals even in a year in which it has no posted line.
    movements.try_emplace(std::string(kOutsideChart));
    EXPECT_EQ(as_map((*multi)[k].movements), ref_map(movements));
  }
}

TEST_F(ReferenceReportsTest, BudgetVarianceScenarioTotalsAndValueUsageEqualTheLineSums) {
  const std::string company(kBooks);
  // Account 6000 has a budget but is not in the chart and has no lines; it must still appear in
  // the answer.
  exec("INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
       "(?1, 2024, '4300', 3, '1500.00'), (?1, 2024, '8000', 7, '25000.5'), "
       "(?1, 2024, '6000', 1, '10.00')",
       {company});
  auto variance = budgets::budget_variance(db(), kBooks, 2024, std::nullopt);
  ASSERT_TRUE(variance) << variance.error().display();
  std::map<std::string, std::array<core::Decimal, 12>> actual;
  for (const RefBooking& b : books_) {
    // Actuals go by fiscal year and period, so opening bookings and period 13 stay out of the
    // twelve months.
    if (!b.posted || b.year != 2024 || b.period < 1 || b.period > 12) continue;
    for (const RefLine& l : b.lines) {
      if (chart_account(l.account) == nullptr) continue;
      core::Decimal amount = dec(mills_text(l.counted_mills()));
      // Accounts starting with 8 count credit as positive and the others debit, so a credit of 100
      // is +100 on 8000 and -100 on 4300.
      const bool positive = l.account.starts_with('8') ? !l.debit : l.debit;
      add(actual[l.account][static_cast<std::size_t>(b.period - 1)], positive ? amount : -amount);
    }
  }
  // Expected are the budgeted accounts together with those that have actuals. The set is sorted,
  // and the ids are later compared in sequence, so the answer must come in order of account id.
  std::set<std::string> expected_ids = {"4300", "8000", "6000"};
  for (const auto& [id, months] : actual) expected_ids.insert(id);
  std::vector<std::string> ids;
  for (const budgets::VarianceItem& item : variance->items) {
    ids.push_back(item.account_id);
    const auto it = actual.find(item.account_id);
    for (std::size_t m = 0; m < 12; ++m) {
      // Without actuals the text is a bare "0", without decimals.
      const std::string want = it == actual.end() ? "0" : it->second[m].to_string();
      EXPECT_EQ(item.months[m].actual.to_string(), want) << item.account_id << " month " << m + 1;
    }
  }
  EXPECT_EQ(ids, std::vector<std::string>(expected_ids.begin(), expected_ids.end()));

  // Every line of the company, held ones too, on the chart's accounts.
  core::Decimal debit;
  core::Decimal credit;
  std::map<std::string, core::Decimal> balances;
  for (const RefBooking& b : books_) {
    for (const RefLine& l : b.lines) {
      const RefAccount* a = chart_account(l.account);
      if (a == nullptr) continue;
      const core::Decimal amount = dec(mills_text(l.counted_mills()));
      // Profit and loss lines go into one debit and one credit total. Balance accounts are netted
      // per account first, because the sign of each net balance is needed below.
      if (!a->balance) {
        add(l.debit ? debit : credit, amount);
      } else {
        add(balances[a->id], l.debit ? amount : -amount);
      }
    }
  }
  core::Decimal assets;
  core::Decimal liabilities;
  for (const auto& [id, balance] : balances) {
    // The sign of the balance decides, not the kind of account: 1600 with more debit than credit
    // adds to the assets. A zero balance adds to neither side.
    if (balance.is_positive()) add(assets, balance);
    if (balance.is_negative()) add(liabilities, balance.abs());
  }
  auto totals = scenarios::scenario_totals(db(), kBooks, "Willekeurig BV");
  ASSERT_TRUE(totals) << totals.error().display();
  EXPECT_EQ(totals->net_result, (credit - debit).to_string());
  EXPECT_EQ(totals->total_assets, assets.to_string());
  EXPECT_EQ(totals->total_liabilities, liabilities.to_string());
  EXPECT_EQ(totals->transaction_count, static_cast<std::int64_t>(books_.size()));

  for (const char* value : {"cc1", "cc2", "cc3", "p1", "p2", "p3", "p4"}) {
    std::set<std::int64_t> bookings;
    std::int64_t lines = 0;
    for (const RefBooking& b : books_) {
      for (const RefLine& l : b.lines) {
        // An empty optional is unequal to any text, so untagged lines are skipped here.
        if (l.cc != value && l.prj != value) continue;
        // The set counts a booking once however many of its lines carry the value: two tagged
        // lines in one booking make one transaction and two lines. Held bookings count as well.
        bookings.insert(b.id);
        ++lines;
      }
    }
    auto usage = analysis::value_usage(db(), kBooks, value);
    ASSERT_TRUE(usage) << usage.error().display();
    EXPECT_EQ(usage->transactions, static_cast<std::int64_t>(bookings.size())) << value;
    EXPECT_EQ(usage->lines, lines) << value;
  }
}


// The totals the year-end status, the debtors and creditors, their aging,
// the open items and the liquidity forecast add up as they read, against
// the same books added up line by line.
TEST_F(ReferenceReportsTest, YearEndNetResultsEqualTheLineSums) {
  std::map<std::int32_t, core::Decimal> expected;
  for (const RefBooking& b : books_) {
    // The year is entered before the posted check, so a year with nothing but held bookings would
    // still be expected, with a zero result.
    expected.try_emplace(b.year);
    if (!b.posted) continue;
    for (const RefLine& l : b.lines) {
      const RefAccount* a = chart_account(l.account);
      if (a == nullptr || a->balance) continue;
      const core::Decimal amount = dec(mills_text(l.counted_mills()));
      // Credit counts as positive, so a profit is above zero.
      add(expected[b.year], l.debit ? -amount : amount);
    }
  }
  auto years = companies::year_statuses(db(), kBooks);
  ASSERT_TRUE(years) << years.error().display();
  std::map<std::int32_t, std::string> got;
  for (const companies::YearStatus& y : *years) got[y.year] = y.net_result.to_string();
  std::map<std::int32_t, std::string> want;
  for (const auto& [year, net] : expected) want[year] = net.to_string();
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 3U);
}

TEST_F(ReferenceReportsTest, DebtorsCreditorsAndTheirAgingEqualTheLineSums) {
  // Aging is measured from this fixed day for every fiscal year in the loop, also for 2023.
  const core::Date today = core::Date::parse("2025-06-30").value();
  for (const reports::OpenSide side : {reports::OpenSide::Debtors, reports::OpenSide::Creditors}) {
    const bool debtors = side == reports::OpenSide::Debtors;
    const std::string account = debtors ? "1300" : "1600";
    for (const std::int32_t year : {2023, 2024, 2025}) {
      SCOPED_TRACE(std::string(debtors ? "debtors " : "creditors ") + std::to_string(year));
      // A line without a relation has no row to go to and is left out, whatever its account.
      const auto counts = [&](const RefBooking& b, const RefLine& l) {
        return b.posted && b.year <= year && l.relation && l.account == account;
      };
      // The carry rule works per relation here: a relation's latest posted opening booking on this
      // account replaces everything from the years before it.
      std::map<std::string, std::int32_t> opening;
      for (const RefBooking& b : books_) {
        for (const RefLine& l : b.lines) {
          if (!counts(b, l) || b.period != 0) continue;
          auto [it, fresh] = opening.try_emplace(*l.relation, b.year);
          if (!fresh) it->second = std::max(it->second, b.year);
        }
      }
      struct Ref {
        core::Decimal debit, credit;
        std::array<core::Decimal, 4> buckets;
        core::Decimal total;
      };
      std::map<std::string, Ref> by_relation;
      for (const RefBooking& b : books_) {
        for (const RefLine& l : b.lines) {
          if (!counts(b, l)) continue;
          if (auto o = opening.find(*l.relation); o != opening.end() && b.year < o->second) {
            continue;
          }
          const core::Decimal amount = dec(mills_text(l.counted_mills()));
          Ref& r = by_relation[*l.relation];
          add(l.debit ? r.debit : r.credit, amount);
          const std::int64_t age =
              core::days_between(core::Date::parse(b.date).value(), today);
          // The limits belong to the younger bucket: seen from 30 June 2025, 31 May is 30 days old
          // and goes into bucket 0, while 30 May is 31 days old and goes into bucket 1. Bookings
          // dated after that day have a negative age and land in bucket 0.
          const std::size_t bucket = age <= 30 ? 0 : age <= 60 ? 1 : age <= 90 ? 2 : 3;
          // The side that raises the open amount is positive: debit for debtors and credit for
          // creditors.
          const core::Decimal aged = l.debit == debtors ? amount : -amount;
          add(r.buckets[bucket], aged);
          add(r.total, aged);
        }
      }
      std::vector<std::string> want_open;
      std::vector<std::string> want_aging;
      core::Decimal total_open;
      // The four buckets, with the overall total at index 4.
      std::array<core::Decimal, 5> aging_totals;
      // The map runs in text order, R0, R1, R10, R2, and the lists are compared in sequence, so
      // the reports must return relations in that order. Relations that come out at zero are left
      // out of both lists, even if separate buckets hold amounts that cancel out.
      for (const auto& [id, r] : by_relation) {
        const core::Decimal balance = debtors ? r.debit - r.credit : r.credit - r.debit;
        if (!balance.is_zero()) {
          want_open.push_back(id + " Relatie " + id.substr(1) + " " + r.debit.to_string() + " " +
                              r.credit.to_string() + " " + balance.to_string());
          add(total_open, balance);
        }
        if (!r.total.is_zero()) {
          std::string row = id;
          for (std::size_t k = 0; k < 4; ++k) {
            row += " " + r.buckets[k].to_string();
            add(aging_totals[k], r.buckets[k]);
          }
          add(aging_totals[4], r.total);
          want_aging.push_back(row + " " + r.total.to_string());
        }
      }
      // The tally is filled by one read and then answers both the open relations and the aging.
      reports::OpenRelationsTally tally(side, today);
      auto added = report_data::add_open_relation_lines(db(), kBooks, year, side, tally);
      ASSERT_TRUE(added) << added.error().display();
      const reports::OpenRelations open = tally.open_relations(year);
      std::vector<std::string> got_open;
      for (const reports::OpenRelation& r : open.items) {
        got_open.push_back(r.relation_id + " " + r.relation_name.value_or("-") + " " +
                           r.debit.to_string() + " " + r.credit.to_string() + " " +
                           r.balance.to_string());
      }
      EXPECT_EQ(got_open, want_open);
      EXPECT_EQ(open.total_open.to_string(), total_open.to_string());
      EXPECT_FALSE(want_open.empty());
      const reports::Aging aging = tally.aging("debtors", year);
      std::vector<std::string> got_aging;
      for (const reports::AgingItem& item : aging.items) {
        const reports::AgingBuckets& b = item.buckets;
        got_aging.push_back(item.relation_id + " " + b.bucket_0_30.to_string() + " " +
                            b.bucket_31_60.to_string() + " " + b.bucket_61_90.to_string() + " " +
                            b.bucket_90_plus.to_string() + " " + b.total.to_string());
      }
      EXPECT_EQ(got_aging, want_aging);
      EXPECT_EQ(aging.totals.bucket_0_30.to_string(), aging_totals[0].to_string());
      EXPECT_EQ(aging.totals.bucket_90_plus.to_string(), aging_totals[3].to_string());
      EXPECT_EQ(aging.totals.total.to_string(), aging_totals[4].to_string());
    }
  }
}

// The open items read a reference at a time (the summary's way) are the
// list's items, under every filter.
TEST_F(ReferenceReportsTest, OpenItemsReadAReferenceAtATimeAreTheListsItems) {
  // Joins the item's fields into one text, with "-" for a missing one, so that a single comparison
  // covers them all.
  const auto item_text = [](const banking::OpenItem& i) {
    return i.account_id + "|" + i.relation_id.value_or("-") + "|" +
           i.relation_name.value_or("-") + "|" + i.invoice_ref + "|" +
           i.first_date.value_or("-") + "|" + i.last_date.value_or("-") + "|" +
           i.total_debit.to_string() + "|" + i.total_credit.to_string() + "|" +
           i.open_amount.to_string();
  };
  // The first filter stays empty, and the seventh gets its amount further down, once there is a
  // list to take it from.
  std::vector<banking::OpenItemsFilter> filters(7);
  filters[1].kind = "creditor";
  filters[2].relation_id = "R3";
  filters[3].kind = "creditor";
  filters[3].relation_id = "R5";
  filters[4].min_open = "5000";
  filters[5].min_open = "0";
  auto all = banking::list_open_items(db(), kBooks, {});
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_GT(all->items.size(), 10U);
  // The amount comes from an item in the middle of the real list, so this filter is sure to match
  // something. The size check above guarantees that the index exists.
  filters[6].amount = all->items[all->items.size() / 2].open_amount.to_string();
  bool without_relation = false;
  // Items without a relation follow a different route to their party, so the books must contain at
  // least one for the comparison to cover them.
  for (const banking::OpenItem& i : all->items) without_relation |= !i.relation_id;
  EXPECT_TRUE(without_relation);
  for (std::size_t k = 0; k < filters.size(); ++k) {
    SCOPED_TRACE(k);
    auto list = banking::list_open_items(db(), kBooks, filters[k]);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> want;
    for (const banking::OpenItem& i : list->items) want.push_back(item_text(i));
    std::vector<std::string> got;
    auto ran = banking::for_each_open_item(db(), kBooks, filters[k], [&](banking::OpenItem&& i) {
      got.push_back(item_text(i));
    });
    ASSERT_TRUE(ran) << ran.error().display();
    // Reading by reference may yield another order than the list, so only the contents are
    // compared and both sides are sorted.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Every filter has to match at least one item. A change to the generator that leaves, for
    // instance, creditor R5 without open items fails here.
    EXPECT_FALSE(want.empty());
  }
}

// The forecast added up as it reads against the forecast of the lines.
TEST_F(ReferenceReportsTest, LiquidityForecastReadAsItGoesEqualsTheForecastOfTheLines) {
  // The reference side collects the lines itself and hands them to build_liquidity_forecast(); the
  // other side lets the tally take them in while reading the database. The test shows that both
  // ways agree, and does not recompute the forecast.
  const core::Date today = core::Date::parse("2025-03-15").value();
  std::vector<reports::LiquidLine> liquid;
  std::vector<reports::OpenItemLine> items;
  for (const RefBooking& b : books_) {
    if (!b.posted) continue;
    for (const RefLine& l : b.lines) {
      if (chart_account(l.account) == nullptr) continue;
      const std::string side = l.debit ? "Debit" : "Credit";
      const std::string amount = mills_text(l.counted_mills());
      // The starting balance takes lines on liquid accounts up to and including today. Opening
      // lines stay in but are flagged, and each line keeps its year, so the choice of the opening
      // year is left to the forecast.
      if ((l.account.starts_with("10") || l.account.starts_with("11")) &&
          b.date <= today.to_string()) {
        liquid.push_back({b.year, b.period == 0, side, amount, l.account});
      }
      // Open items need a reference that is neither absent nor blank, and opening bookings are
      // excluded. There is no limit on the date here, unlike for the liquid lines.
      if ((l.account.starts_with("13") || l.account.starts_with("16")) && l.invoice_ref &&
          !l.invoice_ref->empty() && b.period != 0) {
        items.push_back({l.account, *l.invoice_ref, side, amount, b.date});
      }
    }
  }
  ASSERT_FALSE(liquid.empty());
  ASSERT_FALSE(items.empty());
  for (const std::int64_t payment_days : {30, 400}) {
    SCOPED_TRACE(payment_days);
    const reports::ForecastOptions options{today, 52, payment_days};
    // The last list is empty because this fixture's SetUp() stores no templates; the other side
    // builds with what add_forecast_inputs() returns.
    auto want = reports::build_liquidity_forecast(options, liquid, items, {});
    ASSERT_TRUE(want) << want.error();
    reports::LiquidityForecastTally tally(options);
    auto templates = report_data::add_forecast_inputs(db(), kBooks, today, tally);
    ASSERT_TRUE(templates) << templates.error().display();
    auto got = tally.build(*templates);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->starting_balance.to_string(), want->starting_balance.to_string());
    // Fatal on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got->items.size(), want->items.size());
    bool moves = false;
    for (std::size_t w = 0; w < want->items.size(); ++w) {
      EXPECT_EQ(got->items[w].inflow.to_string(), want->items[w].inflow.to_string()) << w;
      EXPECT_EQ(got->items[w].outflow.to_string(), want->items[w].outflow.to_string()) << w;
      EXPECT_EQ(got->items[w].balance.to_string(), want->items[w].balance.to_string()) << w;
      // At least one entry must have a net movement; otherwise two forecasts without any movement
      // would agree without proving anything.
      moves |= !want->items[w].net.is_zero();
    }
    EXPECT_TRUE(moves);
  }
}

}  // namespace
}  // namespace tallvane::report_data::reference_tests
