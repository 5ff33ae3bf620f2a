// The accountant bundle below HTTP: the Dutch number form, the trial balance
// text with its formula guard, the README, the document entry names, the
// trial balance taken from the amounts the audit file writes, and whole
// bundles of the small company checked through the system's unzip: entries
// and their order, posted bookings only, receipts of one name both carried,
// and a file that cannot (or may not) be read named in the README, not read.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "exports/accountant_bundle.hpp"
#include "exports/bundle_mail.hpp"
#include "journal/journal_service.hpp"
#include "support/ledger_fixture.hpp"
#include "support/zip_contents.hpp"
#include "xaf/xaf_export.hpp"

namespace tallvane::exports {
namespace {

using storage::AccountType;
using testing::C;
using testing::D;
using testing::dec;

// Digits past the second decimal are dropped, not rounded: 10.555 gives 10,55 and 12.349 gives
// 12,34. The cut goes towards zero for negative amounts too, and the sign survives even when no
// digit does, so -0.004 becomes -0,00. No thousands separator is written.
TEST(AccountantBundleFormat, DutchAmountsAreCutToTwoDecimals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12.349", "12,34"},         {"-12.349", "-12,34"}, {"5", "5,00"},       {"0.5", "0,50"},
      {"-0.004", "-0,00"},         {"0", "0,00"},         {"10.555", "10,55"}, {"-7.1", "-7,10"},
      {"1234567.8", "1234567,80"}, {"0.00", "0,00"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(format_amount_nl(dec(in)), out) << in;
  }
}

TEST(AccountantBundleFormat, TrialBalanceTextGuardsCellsAndTotals) {
  // Each line tries one cell rule. In a description a double quote becomes two single quotes and a
  // semicolon becomes a comma, so neither can end the cell. A leading = or + gets a single quote
  // in front, in the account number as well, while a lone "-" stays as it is.
  const std::vector<TrialBalanceLine> lines = {
      {"1100", "Bank \"zakelijk\"; ING", AccountType::Balance, dec("1210.00"), dec("300.5")},
      {"4300", "=SUM(A1)", AccountType::ProfitLoss, dec("100"), dec("100")},
      {"8000", "-", AccountType::ProfitLoss, dec("0"), dec("1000.00")},
      {"+31", "+31 20 123 4567", AccountType::Balance, dec("0.25"), dec("0")},
  };
  auto text = trial_balance_csv(lines);
  ASSERT_TRUE(text) << text.error().display();
  // The balance is debit minus credit, so 1210,00 less 300,50 gives 909,50 and a credit balance is
  // negative. The totals are 1210 + 100 + 0 + 0.25 = 1310,25 and 300.5 + 100 + 1000 + 0 = 1400,50,
  // which leaves -90,25.
  EXPECT_EQ(*text,
            "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n"
            "1100;\"Bank ''zakelijk'', ING\";Balans;1210,00;300,50;909,50\n"
            "4300;\"'=SUM(A1)\";W&V;100,00;100,00;0,00\n"
            "8000;\"-\";W&V;0,00;1000,00;-1000,00\n"
            "'+31;\"'+31 20 123 4567\";Balans;0,25;0,00;0,25\n"
            "TOTAAL;;;1310,25;1400,50;-90,25\n");

  // No lines is not an error: the header and a total row of zeros are still written.
  auto empty = trial_balance_csv({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "Rekening;Omschrijving;Type;Debet;Credit;Saldo\nTOTAAL;;;0,00;0,00;0,00\n");
}

TEST(AccountantBundleFormat, ReadmeLinesAndLeftOutDocuments) {
  BundleReadme readme;
  readme.year = 2024;
  readme.generated_at = "2025-02-03 14:05";
  readme.company_name = "Bakkerij Verhoeven";
  readme.bookings = 12;
  // The expected text is split in two because the VAT and KvK lines, when present, belong between
  // the company name and the year. Without them head and tail join directly, which the first check
  // shows.
  const std::string tail =
      "Boekjaar:       2024\n"
      "Boekingen:      12\n\n"
      "Inhoud\n------\n"
      "- xaf-2024.xml       XAF 3.2 audit file (primaire bron)\n"
      "- proefbalans-2024.csv  Proefbalans (semicolon-separated, NL decimaal)\n"
      "- README.txt           Dit bestand\n\n"
      "De XAF is de authoritatieve bron voor de accountant.\n"
      "De CSV is bedoeld voor snelle controle in Excel.\n";
  const std::string head = "Accountants-export 2024\n" + std::string(50, '=') +
                           "\n\nGegenereerd op: 2025-02-03 14:05\n"
                           "Bedrijf:        Bakkerij Verhoeven\n";
  EXPECT_EQ(bundle_readme(readme), head + tail);

  readme.company_vat = "NL001234567B01";
  readme.company_kvk = "12345678";
  // The file name holds a line break, which has to come out as a space. Otherwise one document
  // would spread over two lines of the list.
  readme.left_out = {{17, "d-9", "bon\nmaart.pdf"}};
  EXPECT_EQ(bundle_readme(readme), head +
                                       "BTW-nummer:     NL001234567B01\n"
                                       "KvK-nummer:     12345678\n" +
                                       tail +
                                       "\nNiet opgenomen documenten (bestand niet leesbaar):\n"
                                       "- boeking 17: bon maart.pdf (document d-9)\n");
}

// The plain form is booking and file name, with slashes and backslashes turned into underscores.
// The document id is added only when that name is already taken. The booking number is part of the
// name, so factuur.pdf under booking 18 does not clash with the one under 17.
TEST(AccountantBundleFormat, DocumentEntryNamesStayDistinct) {
  struct Case {
    std::int64_t booking;
    std::string id;
    std::string filename;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {17, "a1", "2024/jan\\bon.pdf", "documents/17__2024_jan_bon.pdf"},
      {17, "a2", "factuur.pdf", "documents/17__factuur.pdf"},
      {17, "a3", "factuur.pdf", "documents/17__a3__factuur.pdf"},
      {18, "a4", "factuur.pdf", "documents/18__factuur.pdf"},
      // A name crafted to meet the second form still gets one of its own.
      {17, "a5", "a3__factuur.pdf", "documents/17__a5__a3__factuur.pdf"},
      {17, "a6", "a3__factuur.pdf", "documents/17__a6__a3__factuur.pdf"},
  };
  // One object serves all cases, as it remembers the names it has handed out. The order of the
  // cases therefore matters: a5 would plainly be 17__a3__factuur.pdf, but a3 has already received
  // exactly that name, so a5 gets its id in front.
  DocumentEntryNames names;
  for (const Case& c : cases) {
    EXPECT_EQ(names.name_for(c.booking, c.id, c.filename), c.entry) << c.id;
  }
  EXPECT_EQ(accountant_bundle_file_name("acme", 2023), "accountant-bundle-acme-2023.zip");
}

TEST(AccountantBundleMail, TextSubjectAndFailureReason) {
  const std::string standard =
      "Beste,\n\nIn de bijlage vindt u de administratie over 2024 van Acme & Zn.\n\n"
      "Inhoud (ZIP):\n- xaf-2024.xml (XAF 3.2 auditfile \u2014 primaire bron)\n"
      "- proefbalans-2024.csv (Excel)\n- README.txt (metadata)\n\n"
      "Met vriendelijke groet,\nTallvane (automatische verzending)\n";
  // A message that is absent, empty or made of white space only, the no-break space included,
  // falls back to the standard text. Any other message is used unchanged, with its outer spaces.
  const std::vector<std::pair<std::optional<std::string>, std::string>> texts = {
      {std::nullopt, standard},
      {"", standard},
      {" \n\t\u00a0\n", standard},
      {" Zie bijlage. ", " Zie bijlage. "},
  };
  for (const auto& [message, text] : texts) {
    EXPECT_EQ(bundle_mail_text(2024, "Acme & Zn", message), text) << message.value_or("<none>");
  }
  EXPECT_EQ(bundle_mail_subject(2024, "Acme"), "Administratie 2024 \u2014 Acme");
  // The reason stays one parameter of the coded error.
  const storage::DomainError failed = bundle_mail_failed("Failed to send email: 5.7.1 a|b&c=d");
  EXPECT_EQ(failed.kind, storage::DomainError::Kind::Validation);
  // The | and & in the reason turn into spaces, as | already separates the error code from its
  // parameter here. The = in "c=d" may stay.
  EXPECT_EQ(failed.message, "error.email_send_failed|reason=Failed to send email: 5.7.1 a b c=d");
}

// Fills only the account, amount and side, the three values these trial balance cases vary; the
// other fields keep their defaults.
xaf::XafExportLine xaf_line(std::string account, std::string amount, storage::DebitCredit side) {
  xaf::XafExportLine l;
  l.line.account_id = std::move(account);
  l.line.amount = dec(amount);
  l.line.debit_credit = side;
  return l;
}

// The trial balance has to add amounts after rounding, so that it agrees with the audit file. For
// account 1300 that is 10.56 + 10.56 + 0.00 = 21.12, where the unrounded amounts would add up to
// 21.115.
TEST(AccountantBundleFormat, TrialBalanceAddsTheAmountsTheAuditFileWrites) {
  xaf::XafExportData data;
  data.ledger_accounts = {{"1100", "Bank", AccountType::Balance},
                          {"1300", "Debiteuren", AccountType::Balance},
                          {"4300", "Huur", AccountType::ProfitLoss},
                          {"8000", "Omzet", AccountType::ProfitLoss}};
  xaf::XafExportTransaction first;
  // Three decimals are written half to even: 10.555 as 10.56, 0.005 as 0.00.
  first.lines = {xaf_line("1300", "10.555", D), xaf_line("1300", "10.555", D),
                 xaf_line("1300", "0.005", D),  xaf_line("8000", "21.10", C),
                 xaf_line("4300", "100", D),    xaf_line("4300", "100", C)};
  xaf::XafExportTransaction second;
  // Two edge cases: 1100 has only a zero amount and gets no line, and 0999 is not among the ledger
  // accounts but must still appear, or the totals would no longer match the bookings.
  second.lines = {xaf_line("1100", "0.00", D), xaf_line("0999", "5", D), xaf_line("8000", "5", C)};
  data.journals = {{"VERK", "Verkoop", storage::JournalType::Sales, {first}},
                   {"MEM", "Memoriaal", storage::JournalType::Memorial, {second}}};

  const std::vector<TrialBalanceLine> lines = trial_balance_of(data);
  ASSERT_EQ(lines.size(), 4U);
  // Lines come in order of account number. The unknown 0999 gets an empty description and the
  // balance type. 4300 stays although its two sides cancel out, since it had movements. 8000 adds
  // up across both journals: 21.10 + 5 = 26.10.
  const std::vector<std::tuple<std::string, std::string, AccountType, std::string, std::string>>
      expected = {{"0999", "", AccountType::Balance, "5", "0"},
                  {"1300", "Debiteuren", AccountType::Balance, "21.12", "0"},
                  {"4300", "Huur", AccountType::ProfitLoss, "100", "100"},
                  {"8000", "Omzet", AccountType::ProfitLoss, "0", "26.10"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [id, description, type, debit, credit] = expected[i];
    EXPECT_EQ(lines[i].account_id, id);
    EXPECT_EQ(lines[i].description, description) << id;
    EXPECT_EQ(lines[i].type, type) << id;
    EXPECT_EQ(lines[i].debit, dec(debit)) << id;
    EXPECT_EQ(lines[i].credit, dec(credit)) << id;
  }
}

// Adds to the ledger fixture one booking that is not posted, so each test built on it also shows
// that such a booking stays out of the bundle.
class AccountantBundleBuild : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A booking of the year that is not posted: counted nowhere.
    auto held = journal::create_transaction(
        db(), testing::booking("MEM", "2024-05-02", "Concept",
                               {{"4300", "50.00", D}, {"1100", "50.00", C}}));
    ASSERT_TRUE(held) << held.error().display();
    // The booking is created the normal way and then taken back to unposted directly in the table.
    // Its accounts 4300 and 1100 would show up in the trial balance if it were counted.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {*held});
    held_booking = *held;
  }

  // Stores a receipt in one of two ways. Without a path the bytes go into the data column and
  // storage_path is NULL; with a path the data column gets an empty blob and the content has to
  // come from that file.
  void add_document(const std::string& id, std::int64_t booking, const std::string& filename,
                    const std::string& bytes, const std::optional<std::string>& path = {}) {
    exec(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
        "data, storage_path) VALUES (?1, 'default', ?2, ?3, 'application/pdf', ?4, ?5, ?6)",
        {id, booking, filename, static_cast<std::int64_t>(bytes.size()),
         storage::Blob{path ? std::string() : bytes},
         path ? storage::Value(*path) : storage::Value()});
  }

  AccountantBundle build(bool include_attachments) {
    auto bundle = build_accountant_bundle(*pool(), "default", 2024, include_attachments,
                                          core::system_clock());
    EXPECT_TRUE(bundle) << bundle.error().display();
    // An ASSERT cannot be used in a function that returns a value, and EXPECT lets the code run
    // on. The throw ends the test before the missing bundle is dereferenced.
    if (!bundle) throw std::runtime_error("no bundle");
    return std::move(*bundle);
  }

  std::int64_t held_booking = 0;
};

TEST_F(AccountantBundleBuild, ArchiveHoldsThePostedYearAndEveryReadableDocument) {
  // This file exists and was written by the test itself, so leaving it out cannot be explained by
  // a failed open: the path alone has to rule it out.
  const std::filesystem::path secret = db_path().parent_path() / "geheim.txt";
  std::ofstream(secret) << "NIET-VOOR-DE-ACCOUNTANT";
  // The first two receipts share booking and file name, the third points to a file that does not
  // exist and the fourth to the text file above. The fifth hangs on the unposted booking and must
  // appear neither as an entry nor among the documents left out.
  add_document("doc-1", first_booking_id, "factuur.pdf", "%PDF-1.4 eerste");
  add_document("doc-2", first_booking_id, "factuur.pdf", "%PDF-1.4 tweede");
  add_document("doc-3", first_booking_id, "weg.pdf", "", "/nonexistent/default/doc-3_weg.pdf");
  add_document("doc-4", first_booking_id, "geheim.pdf", "", secret.string());
  add_document("doc-5", held_booking, "concept.pdf", "%PDF-1.4 concept");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'company_kvk', '123')");

  AccountantBundle bundle = build(true);
  EXPECT_EQ(bundle.file_name, "accountant-bundle-default-2024.zip");
  std::string report;
  ASSERT_TRUE(testing::zip_tests_clean(bundle.archive.path(), &report)) << report;
  // The comparison below covers order as well as content: the three fixed entries first, then the
  // receipts. doc-2 carries its id because doc-1 already took the plain name.
  const std::vector<std::string> names = {
      "xaf-2024.xml", "proefbalans-2024.csv", "README.txt",
      "documents/" + std::to_string(first_booking_id) + "__factuur.pdf",
      "documents/" + std::to_string(first_booking_id) + "__doc-2__factuur.pdf"};
  auto archive = bundle.archive.read_all();
  ASSERT_TRUE(archive);
  EXPECT_EQ(testing::zip_entry_names(*archive), names);
  // ZIP dates keep the years since 1980 from bit 9 up, the month from bit 5 and the day in the
  // lowest bits, so 1 January 1980 is 0 + 32 + 1 = 33. A fixed date keeps the time of the build
  // out of the entry headers.
  for (const testing::ZipEntryInfo& entry : testing::zip_directory(*archive)) {
    EXPECT_EQ(entry.method, 8) << entry.name;                          // deflate
    EXPECT_EQ(entry.dos_date, (0 << 9) | (1 << 5) | 1) << entry.name;  // 1980-01-01
    EXPECT_EQ(entry.dos_time, 0) << entry.name;
  }
  EXPECT_EQ(testing::zip_entry_bytes(bundle.archive.path(), names[3]), "%PDF-1.4 eerste");
  EXPECT_EQ(testing::zip_entry_bytes(bundle.archive.path(), names[4]), "%PDF-1.4 tweede");
  EXPECT_EQ(archive->find("NIET-VOOR"), std::string::npos);

  // Only the posted booking is in here: 1210,00 debit against 210,00 + 1000,00 credit. Rows for
  // 4300 or 1100 would mean that the unposted booking had slipped in.
  EXPECT_EQ(testing::zip_entry_bytes(bundle.archive.path(), "proefbalans-2024.csv"),
            "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n"
            "1300;\"Debiteuren\";Balans;1210,00;0,00;1210,00\n"
            "1520;\"Af te dragen btw\";Balans;0,00;210,00;-210,00\n"
            "8000;\"Omzet\";W&V;0,00;1000,00;-1000,00\n"
            "TOTAAL;;;1210,00;1210,00;0,00\n");
  const std::string readme = testing::zip_entry_bytes(bundle.archive.path(), "README.txt");
  EXPECT_NE(readme.find("KvK-nummer:     123\n"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("BTW-nummer"), std::string::npos) << readme;
  EXPECT_NE(readme.find("Boekingen:      1\n"), std::string::npos) << readme;
  const std::string booking = std::to_string(first_booking_id);
  // Checking the end of the text shows that nothing follows doc-4, so doc-5 of the unposted
  // booking is not reported as left out.
  EXPECT_TRUE(
      readme.ends_with("\nNiet opgenomen documenten (bestand niet leesbaar):\n"
                       "- boeking " +
                       booking +
                       ": weg.pdf (document doc-3)\n"
                       "- boeking " +
                       booking + ": geheim.pdf (document doc-4)\n"))
      << readme;
}

// A receipt is present on purpose: leaving attachments out by choice must not make the README list
// it as unreadable.
TEST_F(AccountantBundleBuild, WithoutAttachmentsOnlyTheThreeFixedEntries) {
  add_document("doc-1", first_booking_id, "factuur.pdf", "%PDF-1.4 eerste");
  AccountantBundle bundle = build(false);
  auto archive = bundle.archive.read_all();
  ASSERT_TRUE(archive);
  EXPECT_EQ(testing::zip_entry_names(*archive),
            (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt"}));
  const std::string readme = testing::zip_entry_bytes(bundle.archive.path(), "README.txt");
  EXPECT_EQ(readme.find("Niet opgenomen"), std::string::npos);
}

TEST_F(AccountantBundleBuild, TheConnectionGoesBackBeforeTheArchiveIsCompressed) {
  // Receipts that take a while to compress.
  std::string receipt;
  // A simple generator with a fixed seed gives the same letters on each run. They have no pattern
  // that compresses quickly, so three receipts of 6 MiB each keep the compression busy long enough
  // to be observed. The unsigned arithmetic wraps around by definition.
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < 6u << 20; ++i) {
    x = x * 1103515245u + 12345u;
    receipt += static_cast<char>('a' + (x >> 16) % 26);
  }
  for (int i = 0; i < 3; ++i) {
    add_document("big-" + std::to_string(i), first_booking_id, "bon.pdf", receipt);
  }
  // The build gets a pool of its own, so the counts sampled below are not disturbed by connections
  // the fixture holds.
  storage::PoolOptions opts;
  opts.path = db_path().string();
  auto pool = storage::Pool::open(opts);
  ASSERT_TRUE(pool) << pool.error().display();

  std::atomic<bool> done{false};
  // The result type needs a value before the thread fills it. From here until join() only the
  // thread may touch bundle; the loop below reads the atomic flag and the pool's counts and
  // nothing else.
  storage::Result<AccountantBundle> bundle = storage::fail(storage::DomainError::storage("not run"));
  // Do not put an ASSERT between here and join(): it would return from the test with the thread
  // still joinable, and destroying such a std::thread ends the whole program.
  std::thread build([&] {
    bundle = build_accountant_bundle(**pool, "default", 2024, true, core::system_clock());
    done = true;
  });
  // Watched from outside: the connections lent out of the pool.
  bool seen_held = false;
  int back_before_done = 0;  // samples since the last one that saw it lent
  while (!done) {
    const storage::PoolStats stats = (*pool)->stats();
    // More open than idle connections means that at least one is lent out. Each such sample resets
    // the counter, so it ends up holding only the samples after the last time a connection was
    // seen in use.
    if (stats.open > stats.idle) {
      seen_held = true;
      back_before_done = 0;
    } else if (seen_held && !done) {
      ++back_before_done;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  build.join();
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_TRUE(seen_held);
  // The build read the books and receipts, then gave the connection back
  // while it wrote and compressed the archive.
  EXPECT_GE(back_before_done, 20);
  // All three receipts are called bon.pdf, so the third is found under the name with its id.
  // Comparing its bytes shows that the content survived after the connection was returned.
  const std::string name = "documents/" + std::to_string(first_booking_id) + "__big-2__bon.pdf";
  EXPECT_EQ(testing::zip_entry_bytes(bundle->archive.path(), name), receipt);
}

}  // namespace
}  // namespace tallvane::exports
