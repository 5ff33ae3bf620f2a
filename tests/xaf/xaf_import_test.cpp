// The audit-file import on parsed files the tests build: a new company with
// its periods, master data and bookings (the opening balance as one opening
// booking, negative amounts on the other side), refusals that name the
// booking or record and leave nothing, the same bytes refused a second time,
// the overlap modes, the mode's exact spelling, and bookings a hard rule
// holds with their approvers told after the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "journal/approval_seam.hpp"
#include "journal/booking_service.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"
#include "xaf/text_bounds.hpp"
#include "xaf/xaf_import.hpp"

namespace tallvane::xaf {
namespace {

using storage::DebitCredit;
using testing::C;
using testing::D;
using testing::date;
using testing::dec;

ParsedTransactionLine file_line(std::string account, std::string amount, DebitCredit side,
                                std::string day,
                                std::optional<std::string> relation = std::nullopt) {
  ParsedTransactionLine l;
  l.line_nr = "1";
  l.account_id = std::move(account);
  l.description = "regel";
  l.effective_date = date(day);
  l.amount = dec(amount);
  l.debit_credit = side;
  l.relation_id = std::move(relation);
  return l;
}

// A small administration of 2024: an opening balance, a sale to a customer
// and a memorial booking with a negative amount.
ParsedAuditfile sample_file() {
  ParsedAuditfile f;
  f.header.fiscal_year = 2024;
  f.header.start_date = "2024-01-01";
  f.header.end_date = "2024-12-31";
  f.company_name = "Voorbeeld BV";
  f.ledger_accounts = {{"0500", "Eigen vermogen", storage::AccountType::Balance, {}, {}},
                       {"1100", "Bank", storage::AccountType::Balance, {}, {}},
                       {"1300", "Debiteuren", storage::AccountType::Balance, {}, {}},
                       {"8000", "Omzet", storage::AccountType::ProfitLoss, {}, {}}};
  ParsedRelation customer;
  customer.id = "K100";
  customer.name = "Klant A";
  f.relations = {customer};
  f.vat_codes = {{"H", "Hoog", "1520", std::nullopt}};
  f.journals = {{"VK", "Verkoop", storage::JournalType::Sales},
                {"MEM", "Memoriaal", storage::JournalType::Memorial}};
  ParsedOpeningBalance ob;
  ob.date = date("2024-01-01");
  ob.description = "Beginbalans";
  ob.lines = {{"1", "1100", dec("500.00"), D}, {"2", "0500", dec("500.00"), C}};
  f.opening_balance = ob;
  f.transactions = {
      {"VK",
       "2024-0001",
       "Factuur",
       date("2024-02-10"),
       2,
       {file_line("1300", "121.00", D, "2024-02-10", "K100"),
        file_line("8000", "121.00", C, "2024-02-10")}},
      {"MEM",
       "2024-0002",
       "Correctie",
       date("2024-03-05"),
       3,
       {file_line("1100", "-50.00", D, "2024-03-05"), file_line("1300", "50.00", D, "2024-03-05")}},
  };
  f.total_debit = dec("671.00");
  f.total_credit = dec("671.00");
  return f;
}

// Debit minus credit per account, as the file states the lines.
std::map<std::string, std::string> file_balances(const ParsedAuditfile& f) {
  std::map<std::string, core::Decimal> sums;
  auto add = [&](const std::string& account, const core::Decimal& amount, DebitCredit side) {
    sums[account] = side == D ? sums[account] + amount : sums[account] - amount;
  };
  for (const ParsedOpeningLine& l : f.opening_balance->lines)
    add(l.account_id, l.amount, l.debit_credit);
  for (const ParsedTransaction& t : f.transactions) {
    for (const ParsedTransactionLine& l : t.lines) add(l.account_id, l.amount, l.debit_credit);
  }
  std::map<std::string, std::string> out;
  for (const auto& [account, sum] : sums) out[account] = sum.to_string();
  return out;
}

ImportRequest request_for(std::string company, std::string sha = "aa01",
                          OpeningBalanceMode mode = OpeningBalanceMode::KeepExisting) {
  ImportRequest r;
  r.company_id = std::move(company);
  r.mode = mode;
  r.sha256 = std::move(sha);
  return r;
}

class XafImportTest : public testing::LedgerTest {
 protected:
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    approvals::set_entity_approval_step(nullptr);
    storage::set_write_slice_observer(nullptr);
    storage::set_write_slice_budget(storage::kWriteSliceBudget);
    testing::LedgerTest::TearDown();
  }

  std::map<std::string, std::string> stored_balances(const std::string& company) {
    auto rows = db().query(
        "SELECT account_id, amount, debit_credit FROM transaction_lines WHERE company_id = ?1",
        {company});
    std::map<std::string, core::Decimal> sums;
    if (rows) {
      for (const storage::Row& r : *rows) {
        const core::Decimal amount = dec(r.str(1));
        core::Decimal& sum = sums[r.str(0)];
        sum = r.str(2) == "Debit" ? sum + amount : sum - amount;
      }
    }
    std::map<std::string, std::string> out;
    for (const auto& [account, sum] : sums) out[account] = sum.to_string();
    return out;
  }

  // Rows per table: what a refused import must leave as it found it.
  std::map<std::string, std::int64_t> table_counts() {
    std::map<std::string, std::int64_t> out;
    for (const char* table : {"companies", "fiscal_periods", "relations", "ledger_accounts",
                              "vat_codes", "journals", "transactions", "transaction_lines",
                              "approval_requests", "xaf_imports", "company_builds"}) {
      out[table] = count(std::string("SELECT COUNT(*) FROM ") + table);
    }
    return out;
  }

  // Rows of `company` in every table that holds a company's rows, and the
  // long-write registrations and records left.
  std::map<std::string, std::int64_t> company_counts(const std::string& company) {
    std::map<std::string, std::int64_t> out;
    auto tables = storage::company_scoped_tables(db());
    EXPECT_TRUE(tables);
    if (!tables) return out;
    for (const std::string& table : *tables) {
      out[table] = count("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = ?1", {company});
    }
    out["long_writes"] = count("SELECT COUNT(*) FROM long_writes");
    out["long_write_undo"] = count("SELECT COUNT(*) FROM long_write_undo");
    return out;
  }

  // A stored opening booking of 2024 in company default, for an overwrite
  // to delete; returns its id.
  std::int64_t store_opening() {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '0999', 'Kapitaal', 'Balance')");
    storage::Transaction t = testing::booking("MEM", "2024-01-01", "Eerdere opening",
                                              {{"1100", "300.00", D}, {"0999", "300.00", C}});
    t.period_number = 0;
    journal::BookingOptions options;
    options.derive_period = false;
    options.run_checks = false;
    auto booked = journal::book_transaction(*pool(), t, options);
    EXPECT_TRUE(booked) << booked.error().display();
    return booked ? booked->id : 0;
  }

  std::int64_t opening_bookings(const std::string& company) {
    return count(
        "SELECT COUNT(*) FROM transactions t LEFT JOIN journals j ON j.company_id = t.company_id "
        "AND j.id = t.journal_id WHERE t.company_id = ?1 AND t.fiscal_year = 2024 "
        "AND (t.period_number = 0 OR j.journal_type = 'Opening')",
        {company});
  }
};

TEST_F(XafImportTest, ANewCompanyGetsItsPeriodsMasterDataAndEveryBooking) {
  const ParsedAuditfile file = sample_file();
  auto imported = import_auditfile(*pool(), file, request_for("nieuw"));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->company_name, "Voorbeeld BV");
  EXPECT_EQ(imported->opening_balance_mode_applied, "merge");
  EXPECT_FALSE(imported->opening_balance_overlap_detected);
  EXPECT_EQ(imported->relations, 1);
  EXPECT_EQ(imported->ledger_accounts, 4);
  EXPECT_EQ(imported->vat_codes, 1);
  EXPECT_EQ(imported->journals, 3);  // VK, MEM and the opening journal
  EXPECT_EQ(imported->transactions, 3);
  EXPECT_EQ(imported->transaction_lines, 6U);

  EXPECT_EQ(text("SELECT name FROM companies WHERE id = 'nieuw'"), "Voorbeeld BV");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'nieuw' AND "
                  "fiscal_year = 2024 AND period_number BETWEEN 1 AND 12"),
            12);
  EXPECT_EQ(text("SELECT tax_registration_country FROM relations WHERE company_id = 'nieuw'"),
            "NL");
  // The opening balance: one booking of period 0 on its date, in the opening journal.
  EXPECT_EQ(text("SELECT t.date || ' ' || t.period_number || ' ' || j.journal_type FROM "
                 "transactions t JOIN journals j ON j.company_id = t.company_id AND "
                 "j.id = t.journal_id WHERE t.company_id = 'nieuw' AND t.journal_id = 'BEGIN'"),
            "2024-01-01 0 Opening");
  // -50.00 debit is stored as 50.00 credit.
  EXPECT_EQ(text("SELECT amount || ' ' || debit_credit FROM transaction_lines WHERE "
                 "company_id = 'nieuw' AND account_id = '1100' AND amount <> '500.00'"),
            "50.00 Credit");
  EXPECT_EQ(stored_balances("nieuw"), file_balances(file));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'nieuw' AND "
                  "is_posted = 1"),
            3);
}

// Every slice a commit of its own, `between` run after each with the turn
// given back.
void slice_at_every_record(std::function<void()> between) {
  storage::set_write_slice_budget(std::chrono::milliseconds(0));
  storage::set_write_slice_observer(std::move(between));
}

TEST_F(XafImportTest, ANewCompanyIsBuiltInSlicesOutOfSightWhileOthersBook) {
  struct Seen {
    int slices = 0;
    std::int64_t built_bookings = 0;  // the most bookings of the build seen committed
    bool company_shown = false;
    bool unregistered = false;
    int booked_between = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto database = db_path();
  auto p = pool();
  slice_at_every_record([seen, database, p] {
    ++seen->slices;
    auto other = storage::Connection::open(database.string());
    if (!other) return;
    auto row = (*other)->query_one(
        "SELECT (SELECT COUNT(*) FROM companies WHERE id = 'nieuw'), (SELECT COUNT(*) FROM "
        "company_builds WHERE id = 'nieuw' AND kind = 'build'), (SELECT COUNT(*) FROM "
        "transactions WHERE company_id = 'nieuw')");
    if (!row || !*row) return;
    seen->company_shown = seen->company_shown || (**row).int64(0) != 0;
    seen->unregistered = seen->unregistered || (**row).int64(1) != 1;
    seen->built_bookings = std::max(seen->built_bookings, (**row).int64(2));
    // Another company's booking gets the write turn between two slices.
    journal::BookingOptions options;
    options.run_checks = false;
    if (journal::book_transaction(*p,
                                  testing::booking("MEM", "2024-04-02", "Tussendoor",
                                                   {{"4300", "10.00", D}, {"1100", "10.00", C}}),
                                  options)) {
      ++seen->booked_between;
    }
  });
  auto imported = import_auditfile(*pool(), sample_file(), request_for("nieuw"));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->transactions, 3);
  // Master data and bookings each a slice of their own.
  EXPECT_GE(seen->slices, 10);
  EXPECT_EQ(seen->built_bookings, 3) << "the bookings were committed before the reveal";
  EXPECT_FALSE(seen->company_shown) << "the company shows only when it is complete";
  EXPECT_FALSE(seen->unregistered);
  EXPECT_EQ(seen->booked_between, seen->slices);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND "
                  "description = 'Tussendoor'"),
            seen->slices);
  EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds"), 0);
  EXPECT_EQ(text("SELECT name FROM companies WHERE id = 'nieuw'"), "Voorbeeld BV");
  // Complete when it shows: its groups with the Admin group among them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'nieuw' AND name = 'Admin'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM xaf_imports WHERE company_id = 'nieuw'"), 1);
  EXPECT_EQ(stored_balances("nieuw"), file_balances(sample_file()));
}

TEST_F(XafImportTest, ARefusalHalfWayThroughTheBuildRemovesWhatWasBuilt) {
  ParsedAuditfile file = sample_file();
  file.transactions[1].period_number = 4;  // the last booking is refused
  auto half_built = std::make_shared<std::int64_t>(0);
  auto database = db_path();
  slice_at_every_record([half_built, database] {
    auto other = storage::Connection::open(database.string());
    if (!other) return;
    auto row = (*other)->query_one("SELECT COUNT(*) FROM transactions WHERE company_id = 'nieuw'");
    if (row && *row) *half_built = std::max(*half_built, (**row).int64(0));
  });
  const auto before = table_counts();
  auto refused = import_auditfile(*pool(), file, request_for("nieuw"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "error.xaf.booking_refused|nr=2024-0002&journal_id=MEM&reason=error.booking.period_mismatch"))
      << refused.error().display();
  EXPECT_GT(*half_built, 0) << "the refusal must come after slices were committed";
  EXPECT_EQ(table_counts(), before);
  std::int64_t left = 0;
  auto tables = storage::company_scoped_tables(db());
  ASSERT_TRUE(tables);
  for (const std::string& table : *tables) {
    left += count("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = 'nieuw'");
  }
  EXPECT_EQ(left, 0);
  // The id is free again.
  auto retried = import_auditfile(*pool(), sample_file(), request_for("nieuw"));
  EXPECT_TRUE(retried) << retried.error().display();
}

// The creation of a new company passes the rules of company `default` (as
// the companies route does): a hard rule refuses the import before anything
// is built and leaves no pending change; under a soft one the company shows
// with its change recorded as applied and its request pending.
TEST_F(XafImportTest, ANewCompanyPassesTheCompanyRulesOfDefault) {
  approvals::install_approval_engine();
  exec("INSERT INTO groups (id, company_id, name) VALUES ('g-boek', 'default', 'Boekhouder')");
  for (const char* mode : {"hard", "soft"}) {
    SCOPED_TRACE(mode);
    exec("DELETE FROM approval_rules");
    exec(
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, "
        "approver_group_id) VALUES ('r-comp', 'default', 'Administraties', "
        "'{\"type\":\"entity_change\",\"entity_type\":\"company\",\"operation\":\"create\"}', "
        "?1, 1, 'g-boek')",
        {std::string(mode)});
    auto seen_built = std::make_shared<bool>(false);
    auto database = db_path();
    slice_at_every_record([seen_built, database] {
      auto other = storage::Connection::open(database.string());
      if (!other) return;
      auto row = (*other)->query_one("SELECT COUNT(*) FROM company_builds WHERE id = 'nieuw'");
      *seen_built = *seen_built || (row && *row && (**row).int64(0) == 1);
    });
    const auto before = table_counts();
    const std::int64_t changes_before = count("SELECT COUNT(*) FROM pending_changes");
    auto imported = import_auditfile(*pool(), sample_file(), request_for("nieuw"));
    if (std::string_view(mode) == "hard") {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().message,
                "error.xaf.import_blocked_by_rule|rule=Administraties&rule_id=r-comp&"
                "entity=company&id=nieuw");
      EXPECT_FALSE(*seen_built) << "refused before anything is built";
      EXPECT_EQ(table_counts(), before);
      EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), changes_before);
    } else {
      ASSERT_TRUE(imported) << imported.error().display();
      EXPECT_TRUE(*seen_built);
      EXPECT_EQ(text("SELECT p.status || ' ' || r.status FROM pending_changes p JOIN "
                     "approval_requests r ON r.pending_change_id = p.id WHERE p.company_id = "
                     "'default' AND p.entity_type = 'company' AND p.operation = 'create'"),
                "applied pending");
      EXPECT_EQ(text("SELECT name FROM companies WHERE id = 'nieuw'"), "Voorbeeld BV");
    }
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(ParsedAuditfile&)> change;
  const char* error_start;
};

class XafImportRefusalTest : public XafImportTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(XafImportRefusalTest, NamesTheBookingOrRecordAndLeavesNothing) {
  const RefusalCase& c = GetParam();
  ParsedAuditfile file = sample_file();
  c.change(file);
  const auto before = table_counts();
  for (const char* company : {"default", "nieuw"}) {
    SCOPED_TRACE(company);
    auto refused = import_auditfile(*pool(), file, request_for(company));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(c.error_start)) << refused.error().display();
    EXPECT_EQ(table_counts(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XafImportRefusalTest,
    ::testing::Values(
        RefusalCase{"unbalanced",
                    [](ParsedAuditfile& f) { f.transactions[0].lines[1].amount = dec("120.00"); },
                    "error.xaf.booking_not_balanced|nr=2024-0001&journal_id=VK&debit=121.00&"
                    "credit=120.00"},
        RefusalCase{"unbalanced_opening",
                    [](ParsedAuditfile& f) { f.opening_balance->lines[1].amount = dec("499.00"); },
                    "error.xaf.booking_not_balanced|nr=openingBalance"},
        RefusalCase{"without_lines", [](ParsedAuditfile& f) { f.transactions[1].lines.clear(); },
                    "error.xaf.booking_without_lines|nr=2024-0002&journal_id=MEM"},
        RefusalCase{"unknown_account",
                    [](ParsedAuditfile& f) {
                      f.transactions[1].lines[1].account_id = "9999";
                      f.transactions[1].lines[1].amount = dec("50.00");
                    },
                    "error.xaf.unknown_account|nr=2024-0002&journal_id=MEM&account_id=9999"},
        RefusalCase{"unknown_relation",
                    [](ParsedAuditfile& f) { f.transactions[0].lines[0].relation_id = "D9999"; },
                    "error.xaf.unknown_relation|nr=2024-0001&journal_id=VK&relation_id=D9999"},
        // The last booking fails inside the transaction: the ones before it go too.
        RefusalCase{"date_outside_its_period",
                    [](ParsedAuditfile& f) { f.transactions[1].period_number = 4; },
                    "error.xaf.booking_refused|nr=2024-0002&journal_id=MEM&reason=error.booking."
                    "period_mismatch"},
        // Texts over the length the audit-file format gives their field.
        RefusalCase{"company_name_too_long",
                    [](ParsedAuditfile& f) { f.company_name = std::string(1000, 'x'); },
                    "error.xaf.text_too_long|field=companyName&max=999"},
        RefusalCase{"relation_name_too_long",
                    [](ParsedAuditfile& f) { f.relations[0].name = std::string(51, 'n'); },
                    "error.xaf.text_too_long|field=custSupName&max=50&id=K100"},
        RefusalCase{
            "account_description_too_long",
            [](ParsedAuditfile& f) { f.ledger_accounts[2].description = std::string(1000, 'd'); },
            "error.xaf.text_too_long|field=accDesc&max=999&id=1300"},
        RefusalCase{"line_description_too_long",
                    [](ParsedAuditfile& f) {
                      f.transactions[0].lines[1].line_nr = "2";
                      f.transactions[0].lines[1].description = std::string(1000, 'r');
                    },
                    "error.xaf.text_too_long|field=trLine.desc&max=999&id=2024-0001&line=2"},
        RefusalCase{
            "postal_code_too_long",
            [](ParsedAuditfile& f) { f.relations[0].street_address.postal_code = "1234 AB XYZ"; },
            "error.xaf.text_too_long|field=streetAddress.postalCode&max=10&id=K100"},
        RefusalCase{"held_relation",
                    [](ParsedAuditfile&) {
                      const auto hold_relations = [](const approvals::EntityChangeRequest& r) {
                        if (r.entity_type != "relation") {
                          return approvals::EntityApprovalOutcome::go_ahead();
                        }
                        return approvals::EntityApprovalOutcome::held("pc-1");
                      };
                      approvals::set_entity_approval_step(
                          [=](storage::Pool&, const approvals::EntityChangeRequest& r) {
                            return hold_relations(r);
                          },
                          [=](storage::Connection&, const approvals::EntityChangeRequest& r) {
                            return hold_relations(r);
                          });
                    },
                    "error.xaf.import_blocked_by_rule|entity=relation&id=K100"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(XafTextBounds, LengthsCountCharactersNotBytes) {
  const auto e_acute = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xC3\xA9";
    return out;
  };
  const struct {
    const char* name;
    std::function<void(ParsedAuditfile&)> change;
    std::string error;  // empty: within the bounds
  } cases[] = {
      {"name_at_its_bound_in_two_byte_characters",
       [&](ParsedAuditfile& f) { f.company_name = e_acute(999); }, ""},
      {"name_one_character_over", [&](ParsedAuditfile& f) { f.company_name = e_acute(1000); },
       "error.xaf.text_too_long|field=companyName&max=999"},
      {"relation_name_at_50", [&](ParsedAuditfile& f) { f.relations[0].name = e_acute(50); }, ""},
      {"contact_over_50",
       [&](ParsedAuditfile& f) { f.relations[0].contact = std::string(51, 'c'); },
       "error.xaf.text_too_long|field=contact&max=50&id=K100"},
      {"unbounded_type_held_to_999",
       [&](ParsedAuditfile& f) { f.transactions[1].description = std::string(1000, 'o'); },
       "error.xaf.text_too_long|field=transaction.desc&max=999&id=2024-0002"},
      {"too_long_id_cut_in_the_refusal",
       [&](ParsedAuditfile& f) { f.vat_codes[0].id = std::string(36, 'v'); },
       "error.xaf.text_too_long|field=vatID&max=35"},
      {"id_with_separators_cleaned",
       [&](ParsedAuditfile& f) {
         f.journals[0].id = "V|K&1";
         f.journals[0].description = std::string(1000, 'j');
       },
       "error.xaf.text_too_long|field=journal.desc&max=999&id=V K 1"},
      {"opening_balance_description",
       [&](ParsedAuditfile& f) { f.opening_balance->description = std::string(1000, 'b'); },
       "error.xaf.text_too_long|field=opBalDesc&max=999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedAuditfile file = sample_file();
    c.change(file);
    auto checked = check_text_bounds(file);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, storage::DomainError::Kind::Validation);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

using testing::SliceScope;
using testing::StopHere;

// Into an existing company the import gives the write turn back between its
// records: another company books in between, the bookings imported so far
// show, and a refusal after committed slices (the last booking) sets back
// all of it, the overwritten opening booking with its lines too.
TEST_F(XafImportTest, AnImportIntoAnExistingCompanyGoesInSlicesAndARefusalSetsItAllBack) {
  ASSERT_TRUE(import_auditfile(*pool(), sample_file(), request_for("ander", "ee05")));
  const std::int64_t stored = store_opening();
  ParsedAuditfile file = sample_file();
  file.transactions[1].period_number = 4;  // the last booking is refused
  const auto before = company_counts("default");
  const auto balances = stored_balances("default");
  const std::string not_stored =
      "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND "
      "description <> 'Eerdere opening'";
  const std::int64_t others = count(not_stored);
  int slices = 0;
  std::int64_t most_seen = 0;
  int booked_between = 0;
  {
    const SliceScope scope([&] {
      ++slices;
      auto other = storage::Connection::open(db_path().string());
      if (!other) return;
      auto row = (*other)->query_one(not_stored);
      if (row && *row) most_seen = std::max(most_seen, (**row).int64(0));
      storage::Transaction t = testing::booking("MEM", "2024-04-02", "Tussendoor",
                                                {{"8000", "10.00", D}, {"1100", "10.00", C}});
      t.company_id = "ander";
      journal::BookingOptions options;
      options.run_checks = false;
      if (journal::book_transaction(*pool(), t, options)) ++booked_between;
    });
    auto refused = import_auditfile(*pool(), file,
                                    request_for("default", "ee06", OpeningBalanceMode::Overwrite));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().message.starts_with("error.xaf.booking_refused|nr=2024-0002&journal_id=MEM&"
                                            "reason=error.booking.period_mismatch"))
        << refused.error().display();
  }
  EXPECT_GE(slices, 5);
  EXPECT_EQ(booked_between, slices) << "another company got the turn between every two slices";
  EXPECT_GT(most_seen, others) << "the refusal came after committed slices";
  EXPECT_EQ(company_counts("default"), before);
  EXPECT_EQ(stored_balances("default"), balances);
  EXPECT_EQ(text("SELECT description FROM transactions WHERE company_id = 'default' AND id = ?1",
                 {stored}),
            "Eerdere opening");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'ander' AND "
                  "description = 'Tussendoor'"),
            booked_between);
}

// A stop half-way (a crash) leaves the import registered: the company's next
// long write is refused until the sweep sets the import back, after which the
// same file imports whole.
TEST_F(XafImportTest, AnImportStoppedHalfWayIsSetBackByTheSweep) {
  const std::int64_t stored = store_opening();
  const auto before = company_counts("default");
  const auto balances = stored_balances("default");
  const ImportRequest request = request_for("default", "ff07", OpeningBalanceMode::Overwrite);
  {
    // Stopped once the file's opening booking is committed, its others not yet.
    bool stopped = false;
    const SliceScope scope([&] {
      auto other = storage::Connection::open(db_path().string());
      if (stopped || !other) return;
      auto row = (*other)->query_one(
          "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND "
          "description = 'Beginbalans'");
      if (!row || !*row || (**row).int64(0) == 0) return;
      stopped = true;
      throw StopHere{};
    });
    EXPECT_THROW((void)import_auditfile(*pool(), sample_file(), request), StopHere);
  }
  EXPECT_NE(company_counts("default"), before) << "stopped half-way";
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE company = 'default'"), 1);
  auto refused = import_auditfile(*pool(), sample_file(), request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(storage::is_long_write_refusal(refused.error())) << refused.error().debug();
  EXPECT_EQ(refused.error().company, "default");

  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1U);
  EXPECT_EQ(company_counts("default"), before);
  EXPECT_EQ(stored_balances("default"), balances);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {stored}), 1);

  auto whole = import_auditfile(*pool(), sample_file(), request);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->transactions, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {stored}), 0);
  EXPECT_EQ(opening_bookings("default"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM xaf_imports WHERE company_id = 'default'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
}

TEST_F(XafImportTest, AClosedPeriodRefusesTheWholeFile) {
  ParsedAuditfile file = sample_file();
  auto conn = pool()->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(storage::close_fiscal_period(**conn, "default", 2024, 3));
  const auto before = table_counts();
  auto refused = import_auditfile(*pool(), file, request_for("default"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "error.xaf.booking_refused|nr=2024-0002&journal_id=MEM&reason=error.period_closed"))
      << refused.error().display();
  EXPECT_EQ(table_counts(), before);
}

TEST_F(XafImportTest, TheSameBytesAreImportedIntoACompanyOnce) {
  const ParsedAuditfile file = sample_file();
  ASSERT_TRUE(import_auditfile(*pool(), file, request_for("default", "bb02")));
  const auto before = table_counts();
  auto again = import_auditfile(*pool(), file, request_for("default", "bb02"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, storage::DomainError::Kind::AlreadyExists);
  EXPECT_EQ(table_counts(), before);
  // Another company may take the same file.
  EXPECT_TRUE(import_auditfile(*pool(), file, request_for("ander", "bb02")));
}

TEST_F(XafImportTest, OnlyTheExactModeNamesAreRead) {
  const std::pair<std::optional<std::string>, std::optional<OpeningBalanceMode>> cases[] = {
      {std::nullopt, OpeningBalanceMode::KeepExisting},
      {"keep_existing", OpeningBalanceMode::KeepExisting},
      {"merge", OpeningBalanceMode::Merge},
      {"overwrite", OpeningBalanceMode::Overwrite},
      {"Overwrite", std::nullopt},
      {"MERGE", std::nullopt},
      {"", std::nullopt},
      {"replace", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto mode = read_opening_balance_mode(text);
    ASSERT_EQ(mode.has_value(), expected.has_value()) << text.value_or("<absent>");
    if (expected) {
      EXPECT_EQ(*mode, *expected);
    } else {
      EXPECT_TRUE(mode.error().message.starts_with("error.xaf.invalid_opening_balance_mode"));
    }
  }
}

struct OverlapCase {
  const char* name;
  OpeningBalanceMode mode;
  bool stored_opening;
  const char* applied;
  std::int32_t skipped;
  std::int64_t opening_after;
  bool stored_kept;
};

class XafOverlapTest : public XafImportTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(XafOverlapTest, TheModeDecidesWhenBothHoldAnOpening) {
  const OverlapCase& c = GetParam();
  std::int64_t stored_id = 0;
  if (c.stored_opening) {
    storage::Transaction t = testing::booking("MEM", "2024-01-01", "Eerdere opening",
                                              {{"1100", "300.00", D}, {"0999", "300.00", C}});
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '0999', 'Kapitaal', 'Balance')");
    t.period_number = 0;
    journal::BookingOptions options;
    options.derive_period = false;
    options.run_checks = false;
    auto booked = journal::book_transaction(*pool(), t, options);
    ASSERT_TRUE(booked) << booked.error().display();
    stored_id = booked->id;
  }
  auto imported = import_auditfile(*pool(), sample_file(), request_for("default", "cc03", c.mode));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->opening_balance_overlap_detected, c.stored_opening);
  EXPECT_EQ(imported->opening_balance_mode_applied, c.applied);
  EXPECT_EQ(imported->opening_balance_rows_skipped, c.skipped);
  EXPECT_EQ(opening_bookings("default"), c.opening_after);
  if (c.stored_opening) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {stored_id}),
              c.stored_kept ? 1 : 0);
  }
  // The year's other bookings stay whatever the mode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {first_booking_id}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, XafOverlapTest,
    ::testing::Values(
        OverlapCase{"keep_existing", OpeningBalanceMode::KeepExisting, true, "keep_existing", 1, 1,
                    true},
        OverlapCase{"merge", OpeningBalanceMode::Merge, true, "merge", 0, 2, true},
        OverlapCase{"overwrite", OpeningBalanceMode::Overwrite, true, "overwrite", 0, 1, false},
        OverlapCase{"no_overlap", OpeningBalanceMode::Overwrite, false, "merge", 0, 1, false}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST_F(XafImportTest, AHardRuleHoldsItsBookingsAndItsApproversAreToldAfterTheCommit) {
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        if (t.journal_id != "VK") return std::vector<journal::MatchedTransactionRule>{};
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Verkoop", "g1", true}};
      });
  auto seen_committed = std::make_shared<std::vector<std::int64_t>>();
  auto database = db_path();
  journal::set_approver_notifier([seen_committed, database](storage::Pool&,
                                                            const journal::ApproverNotice& n) {
    // Another connection sees the booking only once it is committed.
    auto other = storage::Connection::open(database.string());
    if (!other) return;
    auto row =
        (*other)->query_one("SELECT COUNT(*) FROM transactions WHERE id = ?1", {n.transaction_id});
    seen_committed->push_back(row && *row ? (**row).int64(0) : -1);
  });
  auto imported = import_auditfile(*pool(), sample_file(), request_for("default"));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->transactions_held, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'VK' AND is_posted = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'MEM' AND is_posted = 0"),
            0);
  EXPECT_EQ(*seen_committed, std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace tallvane::xaf
