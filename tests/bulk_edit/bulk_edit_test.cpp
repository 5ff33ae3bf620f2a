// Bulk edit over a booked year: refusals change nothing, a VAT change whose
// second account pair meets a closed period leaves every line as it was, the
// counts are taken before the change, attachments are stored all or none,
// the margin totals of a month, and the moves, attachments and margin
// recomputes written in slices: others write in between, and a failure or
// a stop with the sweep after it leaves nothing of them.
#include "bulk_edit/bulk_edit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/encoding.hpp"
#include "documents/document_files.hpp"
#include "documents/document_store.hpp"
#include "journal/journal_service.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "support/dutch_books.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"
#include "vat/return_status.hpp"

namespace tallvane::bulk_edit {
namespace {

using testing::C;
using testing::D;
using testing::kCompany;

std::string pdf_base64(std::size_t size) {
  std::string bytes = "%PDF-1.4\n";
  bytes.resize(size, 'x');
  return core::base64_encode(core::as_bytes(bytes));
}

// pdf_base64(size) written out directly: the header's twelve characters,
// then each "xxx" as "eHh4". Tens of MiB through the encoder would take
// most of a case that tests the decoding.
std::string pdf_base64_text(std::size_t size) {
  const std::size_t xs = size - 9;
  std::string text = "JVBERi0xLjQK";  // "%PDF-1.4\n"
  text.reserve(text.size() + (xs + 2) / 3 * 4);
  for (std::size_t i = 0; i < xs / 3; ++i) text += "eHh4";
  if (xs % 3 == 1) text += "eA==";
  if (xs % 3 == 2) text += "eHg=";
  return text;
}

class BulkEditTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    testing::book_a_dutch_year(db(), kCompany);
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', '1521', 'Voorbelasting laag', 'Balance')");
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
        "to_claim_account_id) VALUES ('default', 'H21', 'Hoog', '21', '1510', '1520'), "
        "('default', 'L9', 'Laag', '9', '1511', '1521')");
  }

  storage::Result<BulkApplyResult> apply(const BulkFilter& filter, const BulkAction& action) {
    return apply_bulk_edit(db(), kCompany, std::string("beheerder"), filter, action);
  }

  // Every line as stored, to compare before and after.
  std::vector<std::string> all_lines() {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT transaction_id || '/' || line_nr || ':' || account_id || ':' || amount "
        "FROM transaction_lines WHERE company_id = 'default' ORDER BY transaction_id, line_nr");
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) out.push_back(row.str(0));
    return out;
  }

  std::int64_t lines_on(std::string_view account) {
    return count(
        "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' "
        "AND account_id = ?1",
        {std::string(account)});
  }
};

TEST_F(BulkEditTest, RefusalsNameTheirReasonAndChangeNothing) {
  struct Case {
    BulkFilter filter;
    BulkAction action;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Without the account it moves from, every line of the bookings would move.
      {BulkFilter{.journal_id = "VERK"}, MoveAccount{"8010"},
       "error.bulk_edit.account_filter_required"},
      {BulkFilter{.account_id = "8000"}, MoveAccount{"9999"},
       "error.bulk_edit.target_account_missing|account_id=9999"},
      {{}, ChangeVatCode{"NOPE", "ALSO"}, "error.bulk_edit.vat_code_missing|code=NOPE"},
      {{}, ChangeVatCode{"H21", "ALSO"}, "error.bulk_edit.vat_code_missing|code=ALSO"},
      {{}, AddAttachment{"a.pdf", "application/pdf", ""}, "error.bulk_edit.empty_attachment"},
      {{},
       AddAttachment{"a.pdf", "application/pdf", "JVBERi0xLjQ"},
       "error.bulk_edit.bad_base64|reason="},
      {{},
       AddAttachment{"a.pdf", "application/pdf", "JVBERi0x\nLjQK"},
       "error.bulk_edit.bad_base64|reason="},
      {{}, AddAttachment{"a.pdf", "application/pdf", "_-_-"}, "error.bulk_edit.bad_base64|reason="},
      {{}, AddAttachment{"a.pdf", "application/pdf", "QUJ="}, "error.bulk_edit.bad_base64|reason="},
      {{},
       AddAttachment{"a.txt", "text/plain", core::base64_encode(core::as_bytes("plain text"))},
       "error.upload.unsupported_format"},
  };
  const std::vector<std::string> before = all_lines();
  const std::int64_t audit_rows = count("SELECT COUNT(*) FROM audit_log");
  for (const Case& c : cases) {
    auto r = apply(c.filter, c.action);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  EXPECT_EQ(all_lines(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_rows);
}

TEST_F(BulkEditTest, AttachmentSizeIsTheDocumentStoresLimit) {
  for (const std::size_t size : std::initializer_list<std::size_t>{9, 10, 11, 12, 64}) {
    EXPECT_EQ(pdf_base64_text(size), pdf_base64(size)) << size;
  }
  auto most = decode_attachment(pdf_base64_text(documents::kMaxDocumentBytes));
  ASSERT_TRUE(most) << most.error().display();
  EXPECT_EQ(most->size(), documents::kMaxDocumentBytes);
  auto over = decode_attachment(pdf_base64_text(documents::kMaxDocumentBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "error.bulk_edit.attachment_too_large");
}

TEST_F(BulkEditTest, ClosedPeriodInTheSecondVatPairLeavesEveryLineAsItWas) {
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kCompany, 2025));
  auto later = journal::create_transaction(
      db(), testing::booking("INK", "2025-01-10", "Inkoop januari",
                             {{"7000", "100.00", D}, {"1520", "21.00", D}, {"1600", "121.00", C}}));
  ASSERT_TRUE(later) << later.error().display();
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'default' "
      "AND fiscal_year = 2025 AND period_number = 1");
  const std::vector<std::string> before = all_lines();

  auto blocked = apply({}, ChangeVatCode{"H21", "L9"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "error.bulk_edit.closed_periods_blocked");
  EXPECT_EQ(all_lines(), before);

  // The open year alone moves, both pairs, counted as it stood before.
  const BulkFilter year{.fiscal_year = 2024};
  const std::int64_t bookings_2024 = count(
      "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND fiscal_year = 2024");
  const std::int64_t high_lines = lines_on("1510");
  const std::int64_t claim_lines_2024 = lines_on("1520") - 1;
  auto applied = apply(year, ChangeVatCode{"H21", "L9"});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->affected_transactions, bookings_2024);
  EXPECT_EQ(applied->affected_lines, high_lines + claim_lines_2024);
  EXPECT_EQ(lines_on("1510"), 0);
  EXPECT_EQ(lines_on("1520"), 1);  // the closed January's line stays
  EXPECT_EQ(applied->note, "BTW-rekening-regels gewijzigd van H21 \u2192 L9");
}

TEST_F(BulkEditTest, MoveCountsBookingsBeforeTheLinesLeaveAndAuditsInTheSameCommit) {
  const BulkFilter filter{.account_id = "8010", .date_from = "2024-07-01"};
  auto preview = preview_bulk_edit(db(), kCompany, filter, MoveAccount{"8000"});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->transaction_count, 6);
  EXPECT_EQ(preview->line_count, 6);
  ASSERT_FALSE(preview->sample.empty());
  EXPECT_EQ(preview->sample.front().date, "2024-12-15");

  auto moved = apply(filter, MoveAccount{"8000"});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->affected_transactions, 6);
  EXPECT_EQ(moved->affected_lines, 6);
  EXPECT_EQ(lines_on("8010"), 6);
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'bulk_move_account'"),
            R"({"action":"bulk_move_account","filter":{"account_id":"8010","journal_id":null,)"
            R"("date_from":"2024-07-01","date_to":null,"fiscal_year":null,"relation_id":null},)"
            R"("affected_transactions":6,"affected_lines":6,"user":"beheerder"})");
}

TEST_F(BulkEditTest, AttachmentsAreStoredAllOrNone) {
  const BulkFilter filter{.journal_id = "INK", .date_to = "2024-03-31"};
  const std::filesystem::path folder = db_path().parent_path() / "docs";
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', 'document_storage', "
      "'filesystem'), ('default', 'document_storage_path', ?1)",
      {folder.string()});
  exec(
      "CREATE TRIGGER bulk_second_document BEFORE INSERT ON documents "
      "WHEN (SELECT COUNT(*) FROM documents) >= 1 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = apply(filter, AddAttachment{"bon.pdf", "text/plain", pdf_base64(64)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "default"));

  exec("DROP TRIGGER bulk_second_document");
  auto stored = apply(filter, AddAttachment{"bon.pdf", "text/plain", pdf_base64(64)});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->affected_transactions, 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT transaction_id) FROM documents WHERE "
                  "mime_type = 'application/pdf' AND uploaded_by = 'beheerder' "
                  "AND storage_path IS NOT NULL"),
            3);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "default"),
                          std::filesystem::directory_iterator()),
            3);
  auto none = apply(BulkFilter{.journal_id = "NONE"},
                    AddAttachment{"bon.pdf", "application/pdf", pdf_base64(64)});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "no_match");
}

TEST_F(BulkEditTest, MarginMonthsGetTheirVatOnThePositiveMargin) {
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status) VALUES "
      "('g1', 'default', 'Kast', '2024-03-02', '1000.00', '2024-03-20', '1121.00', 'sold'), "
      "('g2', 'default', 'Stoel', '2023-11-05', '300.00', '2024-05-09', '250.00', 'sold'), "
      "('g3', 'default', 'Lamp', '2024-05-01', '80.00', NULL, NULL, 'in_stock')");
  auto preview =
      preview_bulk_edit(db(), kCompany, BulkFilter{.fiscal_year = 2024}, RecomputeMargin{});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->transaction_count, 3);

  // A failed upsert fails the whole recompute: no month written, no audit row.
  exec(
      "CREATE TRIGGER bulk_second_month BEFORE INSERT ON margin_period_totals "
      "WHEN (SELECT COUNT(*) FROM margin_period_totals) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_FALSE(apply(BulkFilter{.fiscal_year = 2024}, RecomputeMargin{}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_period_totals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_recompute_margin'"), 0);
  exec("DROP TRIGGER bulk_second_month");

  auto r = apply(BulkFilter{.fiscal_year = 2024}, RecomputeMargin{});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->affected_lines, 2);  // March and May 2024; November 2023 is outside the year
  EXPECT_EQ(r->note, "2 margin-periode(s) herberekend");
  auto month = [&](std::int64_t period, int column) {
    return text(
        "SELECT CASE ?2 WHEN 0 THEN total_purchases WHEN 1 THEN total_sales WHEN 2 THEN margin "
        "ELSE vat_on_margin END FROM margin_period_totals WHERE company_id = 'default' "
        "AND fiscal_year = 2024 AND period_number = ?1",
        {period, std::int64_t{column}});
  };
  const auto value = [](const std::string& t) { return core::Decimal::parse(t).value(); };
  EXPECT_EQ(value(month(3, 0)), value("1000"));
  EXPECT_EQ(value(month(3, 1)), value("1121"));
  EXPECT_EQ(value(month(3, 2)), value("121"));
  EXPECT_EQ(value(month(3, 3)), value("21"));
  // May: the stool sold at a loss, the lamp bought; net 170 / 1.21 = 140.4958...
  // is 140.50 in cents, the VAT the rest in cents.
  EXPECT_EQ(value(month(5, 2)), value("170"));
  EXPECT_EQ(month(5, 3), "29.50");
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_period_totals"), 2);
}

// A VAT change only moves lines onto accounts of the chart: a line on an
// account the chart lacks would fall out of the trial balance and the VAT
// figures. The preview refuses it too.
TEST_F(BulkEditTest, VatChangeRefusesATargetAccountOutsideTheChart) {
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
      "to_claim_account_id) VALUES ('default', 'X21', 'Nergens', '21', '1590', '1520')");
  const std::vector<std::string> before = all_lines();
  auto refused = apply({}, ChangeVatCode{"H21", "X21"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.bulk_edit.target_account_missing|account_id=1590");
  EXPECT_EQ(all_lines(), before);
  auto preview = preview_bulk_edit(db(), kCompany, {}, ChangeVatCode{"H21", "X21"});
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, "error.bulk_edit.target_account_missing|account_id=1590");
}

// The target's to-pay account is the source's to-claim account: each line
// moves once, by the account it stood on before the change.
TEST_F(BulkEditTest, VatChangeWhoseAccountsChainMovesEveryLineOnce) {
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
      "to_claim_account_id) VALUES ('default', 'K21', 'Keten', '21', '1520', '1521')");
  const std::int64_t pay_lines = lines_on("1510");
  const std::int64_t claim_lines = lines_on("1520");
  ASSERT_GT(pay_lines, 0);
  ASSERT_GT(claim_lines, 0);
  auto preview = preview_bulk_edit(db(), kCompany, {}, ChangeVatCode{"H21", "K21"});
  ASSERT_TRUE(preview) << preview.error().display();
  auto applied = apply({}, ChangeVatCode{"H21", "K21"});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(lines_on("1510"), 0);
  EXPECT_EQ(lines_on("1520"), pay_lines);
  EXPECT_EQ(lines_on("1521"), claim_lines);
  // The preview counted exactly the lines that moved: both pairs.
  EXPECT_EQ(applied->affected_lines, pay_lines + claim_lines);
  EXPECT_EQ(preview->line_count, applied->affected_lines);
}

// The preview shows what the apply does: a move without the account it moves
// from is refused as the apply refuses it.
TEST_F(BulkEditTest, PreviewRefusesWhatTheApplyRefuses) {
  auto preview =
      preview_bulk_edit(db(), kCompany, BulkFilter{.journal_id = "VERK"}, MoveAccount{"8010"});
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, "error.bulk_edit.account_filter_required");
}

// A line in a quarter whose VAT return was filed is refused, naming the
// quarter; the quarters after it still move.
TEST_F(BulkEditTest, MovesInsideAFiledVatQuarterAreRefused) {
  ASSERT_TRUE(vat::mark_return_filed(db(), kCompany, vat::ReturnPeriod{2024, "quarter", 1},
                                     std::string("beheerder"), std::string("OB-2024-Q1")));
  const std::vector<std::string> before = all_lines();
  struct Case {
    BulkAction action;
    BulkFilter filter;
  };
  const std::vector<Case> cases = {
      {MoveAccount{"8010"}, BulkFilter{.account_id = "8000"}},
      {ChangeVatCode{"H21", "L9"}, BulkFilter{}},
      {ChangeVatCode{"H21", "L9"}, BulkFilter{.account_id = "8000", .date_from = "2024-03-01"}},
  };
  for (const Case& c : cases) {
    auto refused = apply(c.filter, c.action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "error.bulk_edit.vat_period_filed|fiscal_year=2024&quarter=1");
  }
  EXPECT_EQ(all_lines(), before);

  auto later =
      apply(BulkFilter{.account_id = "8000", .date_from = "2024-04-01"}, MoveAccount{"8010"});
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->affected_lines, 9);
  // A month filed in a quarter not filed as a whole blocks too, and the
  // refusal names that month: the quarter was never filed.
  ASSERT_TRUE(vat::mark_return_filed(db(), kCompany, vat::ReturnPeriod{2024, "month", 5},
                                     std::nullopt, std::nullopt));
  auto may =
      apply(BulkFilter{.account_id = "8010", .date_from = "2024-04-01"}, MoveAccount{"8000"});
  ASSERT_FALSE(may);
  EXPECT_EQ(may.error().message, "error.bulk_edit.vat_period_filed|fiscal_year=2024&month=5");
}

// A monthly filer files months: a line in a filed month is refused naming
// that month, also when the three months of its quarter are filed.
TEST_F(BulkEditTest, AMonthlyFilersRefusalNamesTheFiledMonth) {
  for (std::int64_t month : {1, 2, 3}) {
    ASSERT_TRUE(vat::mark_return_filed(db(), kCompany, vat::ReturnPeriod{2024, "month", month},
                                       std::nullopt, std::nullopt));
  }
  const std::vector<std::string> before = all_lines();
  for (const auto& [from, month] : std::vector<std::pair<std::string, int>>{
           {"2024-01-01", 1}, {"2024-02-01", 2}, {"2024-03-01", 3}}) {
    SCOPED_TRACE(from);
    auto refused = apply(BulkFilter{.account_id = "8000", .date_from = from}, MoveAccount{"8010"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "error.bulk_edit.vat_period_filed|fiscal_year=2024&month=" + std::to_string(month));
  }
  EXPECT_EQ(all_lines(), before);
}

using tallvane::testing::SliceScope;
using tallvane::testing::StopHere;

class BulkInSlicesTest : public BulkEditTest {
 protected:
  void SetUp() override {
    BulkEditTest::SetUp();
    // Enough lines on 8010 for several slices.
    exec(
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 500) "
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) SELECT company_id, transaction_id, "
        "line_nr + 100 * n, account_id, effective_date, description, amount, debit_credit "
        "FROM transaction_lines, k WHERE company_id = 'default' AND account_id = '8010'");
    exec("INSERT INTO companies (id, name) VALUES ('ander', 'Ander')");
  }

  // Another company's write between slices: it must get the turn at once.
  void write_other_company(int slice, std::vector<std::string>& faults) {
    auto other = pool()->acquire();
    if (!other) return faults.push_back(other.error().display());
    const auto start = std::chrono::steady_clock::now();
    auto wrote = (*other)->execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('ander', "
        "'slice_probe', ?1)",
        {std::int64_t{slice}});
    if (!wrote) faults.push_back(wrote.error().display());
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
      faults.push_back("the writer between slices waited");
    }
  }

  std::int64_t long_write_rows() {
    return count("SELECT (SELECT COUNT(*) FROM long_writes) + "
                 "(SELECT COUNT(*) FROM long_write_undo)");
  }
};

// Between the slices of a move other companies write and a second long write
// of the company is refused; a failure after some slices committed sets every
// line back and audits nothing.
TEST_F(BulkInSlicesTest, OthersWriteBetweenSlicesAndAFailureSetsEveryLineBack) {
  const std::int64_t on_8010 = lines_on("8010");
  ASSERT_GT(on_8010, 3000);
  int slices = 0;
  std::vector<std::string> faults;
  std::optional<std::string> second;
  std::function<void()> also;
  const SliceScope scope([&] {
    ++slices;
    write_other_company(slices, faults);
    if (slices == 1) {
      auto other = pool()->acquire();
      if (!other) return faults.push_back(other.error().display());
      auto refused = apply_bulk_edit(**other, kCompany, std::nullopt,
                                     BulkFilter{.account_id = "8000"}, MoveAccount{"8010"});
      second = refused ? std::string("applied")
               : storage::is_long_write_refusal(refused.error())
                   ? "refused while the " + refused.error().write_kind + " of " +
                         refused.error().company + " runs"
                   : refused.error().display();
    }
    if (also) also();
  });
  auto moved = apply(BulkFilter{.account_id = "8010"}, MoveAccount{"8000"});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_GE(slices, 3);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(second, "refused while the bulk_move_account of default runs");
  EXPECT_EQ(moved->affected_lines, on_8010);
  EXPECT_EQ(lines_on("8010"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_move_account'"), 1);
  EXPECT_EQ(long_write_rows(), 0);

  // The way back fails in its third slice, after two committed.
  const std::vector<std::string> before = all_lines();
  slices = 0;
  also = [&] {
    if (slices != 2) return;
    auto armed = db().execute(
        "CREATE TEMP TRIGGER fail_move BEFORE UPDATE ON transaction_lines "
        "WHEN NEW.account_id = '8010' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    if (!armed) faults.push_back(armed.error().display());
  };
  auto back = apply(BulkFilter{.account_id = "8000"}, MoveAccount{"8010"});
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().display().find("injected failure"), std::string::npos)
      << back.error().display();
  EXPECT_GE(slices, 2);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(all_lines(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_move_account'"), 1);
  EXPECT_EQ(long_write_rows(), 0);
}

// A move stopped half-way (as by a crash: the committed slices stay, nothing
// cleans up) blocks the company's next bulk edit until the sweep, as at a
// restart, sets every line back.
TEST_F(BulkInSlicesTest, AStoppedMoveIsSetBackByTheSweep) {
  const std::vector<std::string> before = all_lines();
  const std::int64_t on_8010 = lines_on("8010");
  int slices = 0;
  {
    const SliceScope scope([&] {
      if (++slices == 2) throw StopHere{};
    });
    EXPECT_THROW((void)apply(BulkFilter{.account_id = "8010"}, MoveAccount{"8000"}), StopHere);
  }
  EXPECT_LT(lines_on("8010"), on_8010) << "stopped half-way";
  EXPECT_GT(lines_on("8010"), 0) << "stopped half-way";
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE company = 'default'"), 1);
  auto refused = apply(BulkFilter{.account_id = "8000"}, MoveAccount{"8010"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(storage::is_long_write_refusal(refused.error())) << refused.error().debug();

  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1u);
  EXPECT_EQ(all_lines(), before);
  EXPECT_EQ(long_write_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_move_account'"), 0);
  // The VAT-code change goes the same way, and is free to run again.
  auto changed = apply({}, ChangeVatCode{"H21", "L9"});
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_GT(changed->affected_lines, 0);
  EXPECT_EQ(lines_on("1510") + lines_on("1520"), 0);
  EXPECT_EQ(long_write_rows(), 0);
}


class BulkAttachInSlicesTest : public BulkInSlicesTest {
 protected:
  void SetUp() override {
    BulkInSlicesTest::SetUp();
    exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('default', 'document_storage', "
        "'filesystem'), ('default', 'document_storage_path', ?1)",
        {folder().string()});
  }

  std::filesystem::path folder() const { return db_path().parent_path() / "docs"; }

  // The document files in the company's folder (not those set aside).
  std::int64_t files() {
    std::int64_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder() / "default", ec)) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
  }

  storage::Result<BulkApplyResult> attach() {
    return apply({}, AddAttachment{"bon.pdf", "application/pdf", pdf_base64(64)});
  }
};

// Between the slices of an attachment other companies write, the company's
// guard refuses a removal of one of its bookings, and a booking removed past
// it all the same (the triggers off) gets no document; a failure after many
// slices committed leaves no row, no upload entry and no file of it.
TEST_F(BulkAttachInSlicesTest, OthersWriteBetweenSlicesAndAFailureLeavesNoRowNorFile) {
  const std::int64_t selected = bookings();
  const std::int64_t last = count("SELECT MAX(id) FROM transactions WHERE company_id = 'default'");
  int slices = 0;
  std::vector<std::string> faults;
  {
    const SliceScope scope([&] {
      ++slices;
      write_other_company(slices, faults);
      if (slices != 1) return;
      auto other = pool()->acquire();
      if (!other) return faults.push_back(other.error().display());
      if (auto refused = journal::remove_transaction(**other, kCompany, last);
          refused || !storage::is_long_write_refusal(refused.error())) {
        faults.push_back("the removal was not refused while the attachment ran");
      }
      const storage::TriggersOffScope past_the_guard(**other);
      if (auto gone = journal::remove_transaction(**other, kCompany, last); !gone) {
        faults.push_back(gone.error().display());
      }
    });
    auto stored = attach();
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_GE(slices, 3);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(stored->affected_transactions, selected - 1);
    EXPECT_EQ(stored->note,
              fmt::format("Bijlage 'bon.pdf' gekoppeld aan {} boekingen", selected - 1));
  }
  EXPECT_EQ(count("SELECT COUNT(DISTINCT transaction_id) FROM documents"), selected - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE transaction_id = ?1", {last}), 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uploaded_at) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'upload'"), selected - 1);
  EXPECT_EQ(files(), selected - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_add_attachment'"), 1);
  EXPECT_EQ(long_write_rows(), 0);

  // The second attachment fails at its 20th document.
  exec(fmt::format(
      "CREATE TRIGGER bulk_failing_document BEFORE INSERT ON documents "
      "WHEN (SELECT COUNT(*) FROM documents) >= {} BEGIN SELECT RAISE(ABORT, 'disk full'); END",
      selected - 1 + 19));
  slices = 0;
  {
    const SliceScope scope([&] { ++slices; });
    auto failed = attach();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("disk full"), std::string::npos)
        << failed.error().display();
    EXPECT_GE(slices, 19);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), selected - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'upload'"), selected - 1);
  EXPECT_EQ(files(), selected - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_add_attachment'"), 1);
  EXPECT_EQ(long_write_rows(), 0);
}

// An attachment stopped half-way (as by a crash) leaves its rows to the
// sweep and its files to the start-up sweep of unnamed files.
TEST_F(BulkAttachInSlicesTest, AStoppedAttachmentIsRemovedByTheSweeps) {
  int slices = 0;
  {
    const SliceScope scope([&] {
      if (++slices == 5) throw StopHere{};
    });
    EXPECT_THROW((void)attach(), StopHere);
  }
  EXPECT_GT(count("SELECT COUNT(*) FROM documents"), 0) << "stopped half-way";
  EXPECT_LT(count("SELECT COUNT(*) FROM documents"), bookings()) << "stopped half-way";

  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action IN ('upload', "
                  "'bulk_add_attachment')"),
            0);
  EXPECT_EQ(long_write_rows(), 0);
  const std::int64_t left = files();
  EXPECT_GT(left, 0);
  auto set_aside = documents::quarantine_orphan_document_files(
      db(), documents::OrphanSweepOptions{.min_age = std::chrono::seconds(0)});
  ASSERT_TRUE(set_aside) << set_aside.error().display();
  EXPECT_EQ(static_cast<std::int64_t>(*set_aside), left);
  EXPECT_EQ(files(), 0);
}

// A margin recompute cut off after some months (a failed month, a stop and
// the sweep) leaves every month's totals as they were; whole, it recomputes
// a month per slice.
TEST_F(BulkInSlicesTest, AMarginRecomputeCutOffLeavesEveryMonthAsItWas) {
  exec(
      "WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < 6) "
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "sale_date, sale_price, status) SELECT 'g' || n, 'default', 'Kast', "
      "printf('2024-%02d-03', n), '100.00', printf('2024-%02d-20', n), '150.00', 'sold' FROM m");
  // A stale month the recompute changes, beside the months it adds.
  exec(
      "INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, "
      "total_purchases, total_sales, margin, vat_on_margin) "
      "VALUES ('default', 2024, 2, '1', '2', '1', '0')");
  auto totals = [&] {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT fiscal_year || '-' || period_number || ':' || total_purchases || '/' || "
        "total_sales || '/' || margin || '/' || vat_on_margin FROM margin_period_totals "
        "ORDER BY fiscal_year, period_number");
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) out.push_back(row.str(0));
    return out;
  };
  const std::vector<std::string> before = totals();
  const BulkFilter year{.fiscal_year = 2024};
  const auto recomputes = [&] {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_recompute_margin'");
  };

  // The fourth month fails, three committed before it.
  exec(
      "CREATE TRIGGER bulk_failing_month BEFORE INSERT ON margin_period_totals "
      "WHEN (SELECT COUNT(*) FROM margin_period_totals) >= 3 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  int slices = 0;
  {
    const SliceScope scope([&] { ++slices; });
    ASSERT_FALSE(apply(year, RecomputeMargin{}));
  }
  EXPECT_GE(slices, 3);
  exec("DROP TRIGGER bulk_failing_month");
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(long_write_rows(), 0);

  slices = 0;
  {
    const SliceScope scope([&] {
      if (++slices == 3) throw StopHere{};
    });
    EXPECT_THROW((void)apply(year, RecomputeMargin{}), StopHere);
  }
  EXPECT_NE(totals(), before) << "stopped half-way";
  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1u);
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(recomputes(), 0);
  EXPECT_EQ(long_write_rows(), 0);

  slices = 0;
  {
    const SliceScope scope([&] { ++slices; });
    auto whole = apply(year, RecomputeMargin{});
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->affected_lines, 6);
  }
  EXPECT_GE(slices, 6);
  EXPECT_EQ(totals().size(), 6u);
  EXPECT_EQ(text("SELECT margin FROM margin_period_totals WHERE period_number = 2"), "50.00");
  EXPECT_EQ(recomputes(), 1);
  EXPECT_EQ(long_write_rows(), 0);
}

}  // namespace
}  // namespace tallvane::bulk_edit
