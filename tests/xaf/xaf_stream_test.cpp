// The audit file and the accountant bundle written as the year is read, a
// booking at a time: the same bytes as the whole record gives (long ids in
// the chart and only on lines, an empty journal, opening bookings without a
// stored period 0, foreign amounts, texts to clean), the same refusals before
// any byte, one state of the books while another client writes, and memory
// that does not grow with the year.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLVANE_XAF_STREAM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALLVANE_XAF_STREAM_ASAN 1
#endif
#ifdef TALLVANE_XAF_STREAM_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/password.hpp"
#include "documents/booked_documents.hpp"
#include "documents/document_store.hpp"
#include "exports/accountant_bundle.hpp"
#include "exports/bundle_mail.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/xaf_schema_check.hpp"
#include "xaf/xaf_export.hpp"
#include "xaf/xaf_writer.hpp"

namespace tallvane::xaf {
namespace {

const std::string kXsLongAccount = "REKENING-MET-EEN-HEEL-LANGE-CODE-00001";
const std::string kXsLongStrayAccount = "LANGE-REKENING-NIET-IN-HET-SCHEMA-0042";
const std::string kXsLongRelation = "RELATIE-MET-EEN-HEEL-LANGE-CODE-000001";
const std::string kXsLongJournal = "DAGBOEK-MET-EEN-HEEL-LANGE-CODE-000001";

// Bytes the process's allocator has handed out and not had back.
std::uint64_t xs_heap_in_use() {
#ifdef TALLVANE_XAF_STREAM_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class XafStreamTest : public testing::LedgerTest {
 protected:
  // `bookings` bookings of three lines, numbered from `first`, in five journals, beside the
  // fixture's one: some in another year or not posted, some in dollars,
  // amounts of three decimals, texts with characters to escape or drop,
  // long ids, and lines naming an account or relation the company lacks.
  void add_year(int bookings, int first = 1000) {
    if (first == 1000) add_master_data();
    exec(
        "WITH RECURSIVE n(i) AS (SELECT ?3 UNION ALL SELECT i + 1 FROM n WHERE i < ?3 + ?1 - 1) "
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, currency, is_posted) "
        "SELECT 'default', i, "
        "CASE i % 5 WHEN 0 THEN 'VERK' WHEN 1 THEN 'MEM' WHEN 2 THEN 'BANK' WHEN 3 THEN 'BEGIN' "
        "ELSE ?2 END, "
        "'Boeking ' || i || ' & <co> \"x\" ''y'' é' || char(13) || char(1), "
        "CASE i % 5 WHEN 3 THEN 0 ELSE 1 + i % 12 END, "
        "CASE WHEN i % 97 = 0 THEN 2025 ELSE 2024 END, "
        "printf('2024-%02d-%02d', 1 + i % 12, 1 + i % 28), "
        "CASE WHEN i % 7 = 0 THEN 'USD' ELSE 'EUR' END, "
        "CASE WHEN i % 89 = 0 THEN 0 ELSE 1 END FROM n",
        {std::int64_t{bookings}, kXsLongJournal, std::int64_t{first}});
    add_lines(first);
  }

  void add_master_data() {
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'BEGIN', 'Beginbalans', 'Opening'), ('default', 'LEEG', 'Leeg', "
        "'Memorial'), ('default', ?1, 'Lang', 'Memorial')",
        {kXsLongJournal});
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', ?1, 'Lange code & \"zo\"', 'Balance')",
        {kXsLongAccount});
    exec("INSERT INTO relations (company_id, id, name) VALUES ('default', ?1, 'Lang <BV>')",
         {kXsLongRelation});
  }

  void add_lines(std::int64_t from_id) {
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, relation_id, invoice_ref, doc_ref, "
        "base_amount) "
        "SELECT 'default', t.id, k.nr, "
        "CASE k.nr WHEN 1 THEN (CASE WHEN t.id % 50 = 0 THEN '9999-NIET-IN-SCHEMA' "
        "WHEN t.id % 61 = 0 THEN ?2 WHEN t.id % 3 = 0 THEN ?1 ELSE '1300' END) "
        "WHEN 2 THEN '8000' ELSE '4300' END, "
        "t.date, 'regel ' || k.nr || ' <' || t.id || '>', "
        "CASE k.nr WHEN 3 THEN '0.005' ELSE printf('%d.%03d', t.id % 1000, t.id % 997) END, "
        "CASE k.nr WHEN 1 THEN 'Debit' ELSE 'Credit' END, "
        "CASE WHEN k.nr = 2 AND t.id % 4 = 0 THEN 'DEB001' WHEN k.nr = 2 AND t.id % 4 = 1 "
        "THEN ?3 WHEN k.nr = 2 AND t.id % 43 = 0 THEN 'R-ONBEKEND' ELSE NULL END, "
        "CASE WHEN k.nr = 1 THEN 'F' || t.id ELSE NULL END, "
        "CASE WHEN k.nr = 2 THEN 'doc ' || t.id ELSE NULL END, "
        "CASE WHEN t.currency = 'USD' THEN printf('%d.%02d', t.id % 900, t.id % 100) END "
        "FROM transactions t, (SELECT 1 AS nr UNION ALL SELECT 2 UNION ALL SELECT 3) k "
        "WHERE t.company_id = 'default' AND t.id >= ?4",
        {kXsLongAccount, kXsLongStrayAccount, kXsLongRelation, from_id});
  }

  // The file as the whole record gives it: the reference the streamed one
  // must equal byte for byte.
  std::string whole_record_file(std::string_view company, std::int32_t year) {
    auto data = assemble_xaf_export(*pool(), company, year);
    EXPECT_TRUE(data) << data.error().display();
    if (!data) return {};
    std::string out;
    auto ok = write_xaf_auditfile(*data, [&](std::string_view chunk) {
      out += chunk;
      return true;
    });
    EXPECT_TRUE(ok) << ok.error().display();
    return out;
  }

  storage::Result<std::string> streamed_file(std::string_view company, std::int32_t year) {
    std::string out;
    auto ok = stream_xaf_export(*pool(), company, year, [&](std::string_view chunk) {
      out += chunk;
      return true;
    });
    if (!ok) return storage::fail(std::move(ok.error()));
    return out;
  }
};

TEST_F(XafStreamTest, TheStreamedYearIsTheWholeRecordsFileByteForByte) {
  add_year(3000);
  add_company("leeg", "Leeg BV");
  add_company("opening", "Alleen begin BV");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('opening', 'BEGIN', 'Begin', 'Opening')");
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date, currency, is_posted) VALUES "
      "('opening', 1, 'BEGIN', 'Beginbalans', 0, 2024, '2024-01-01', 'EUR', 1)");
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) VALUES "
      "('opening', 1, 1, '0100', '2024-01-01', 'kas', '10.00', 'Debit'), "
      "('opening', 1, 2, '0900', '2024-01-01', 'kapitaal', '10.00', 'Credit')");
  struct Case {
    std::string company;
    std::int32_t year;
  };
  const Case cases[] = {{"default", 2024}, {"default", 2025}, {"default", 2030},
                        {"leeg", 2024},    {"opening", 2024}};
  const std::filesystem::path schema =
      std::filesystem::path(TALLVANE_TESTDATA_DIR) / "xaf" / "XmlAuditfileFinancieel3.2.xsd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company + " " + std::to_string(c.year));
    const std::string reference = whole_record_file(c.company, c.year);
    ASSERT_FALSE(reference.empty());
    auto streamed = streamed_file(c.company, c.year);
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(streamed->size(), reference.size());
    EXPECT_TRUE(*streamed == reference);
    EXPECT_EQ(testing::xaf_schema_errors(*streamed, schema), "");
  }
  // The year of the fixture's company holds what the cases are about.
  const std::string year = *streamed_file("default", 2024);
  EXPECT_GT(year.size(), 3u * 64 * 1024);
  EXPECT_NE(year.find("<journal>\n        <jrnID>BEGIN</jrnID>"), std::string::npos);
  EXPECT_EQ(year.find("<jrnID>LEEG</jrnID>"), std::string::npos);
  EXPECT_NE(year.find("<periodDesc>Openingsbalans</periodDesc>"), std::string::npos);
  EXPECT_EQ(year.find(kXsLongStrayAccount), std::string::npos);
  EXPECT_NE(year.find("<curCode>USD</curCode>"), std::string::npos);
}

TEST_F(XafStreamTest, ARefusalComesAsTheWholeRecordsDoesBeforeAnyByte) {
  add_year(200);
  // The shortened form of the stray long account: its first 26 characters,
  // "~" and 8 hex digits of its SHA-256.
  const std::string taken =
      kXsLongStrayAccount.substr(0, 26) + "~" + core::sha256_hex(kXsLongStrayAccount).substr(0, 8);
  struct Case {
    const char* what;
    std::string sql;
    std::string undo;
  };
  const Case cases[] = {
      {"a relation's tax number over its bound",
       "UPDATE relations SET tax_ident = '1234567890123456789012345678901' WHERE id = 'DEB001'",
       "UPDATE relations SET tax_ident = NULL WHERE id = 'DEB001'"},
      {"an amount beyond the file's digits",
       "UPDATE transaction_lines SET amount = '123456789012345678901.00' WHERE transaction_id = "
       "1100 AND line_nr = 1",
       "UPDATE transaction_lines SET amount = '100.103' WHERE transaction_id = 1100 AND line_nr "
       "= 1"},
      {"a stored id that a long one would be written as",
       "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('default', '" + taken + "', 'Botsing', 'Balance')",
       "DELETE FROM ledger_accounts WHERE id = '" + taken + "'"},
  };
  ASSERT_TRUE(streamed_file("default", 2024));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.sql);
    auto whole = assemble_xaf_export(*pool(), "default", 2024);
    ASSERT_TRUE(whole) << whole.error().display();
    auto expected = check_xaf_export(*whole);
    ASSERT_FALSE(expected);
    std::size_t handed = 0;
    auto streamed = stream_xaf_export(*pool(), "default", 2024, [&](std::string_view chunk) {
      handed += chunk.size();
      return true;
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, expected.error().kind);
    EXPECT_EQ(streamed.error().message, expected.error().message);
    EXPECT_EQ(handed, 0u);
    exec(c.undo);
  }
}

TEST_F(XafStreamTest, AnotherClientsBookingDuringTheWriteIsInNeitherPassOfIt) {
  add_year(1500);
  const std::string before = whole_record_file("default", 2024);
  std::string out;
  bool wrote = false;
  auto ok = stream_xaf_export(*pool(), "default", 2024, [&](std::string_view chunk) {
    if (!wrote) {
      // The first bytes go out after the first walk and before the second
      // has read the last journal: a booking committed now, by another
      // connection, in that journal.
      wrote = true;
      auto other = pool()->acquire();
      EXPECT_TRUE(other);
      if (other) {
        auto in = (*other)->execute(
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
            "fiscal_year, date, currency, is_posted) VALUES ('default', 999999, 'VERK', "
            "'Tussendoor', 5, 2024, '2024-05-05', 'EUR', 1)");
        EXPECT_TRUE(in) << in.error().display();
        auto lines = (*other)->execute(
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
            "effective_date, description, amount, debit_credit) VALUES "
            "('default', 999999, 1, '1300', '2024-05-05', 'r', '77.00', 'Debit'), "
            "('default', 999999, 2, '8000', '2024-05-05', 'r', '77.00', 'Credit')");
        EXPECT_TRUE(lines) << lines.error().display();
      }
    }
    out += chunk;
    return true;
  });
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = 999999"), 1);
  EXPECT_TRUE(out == before);
  EXPECT_EQ(out.find("Tussendoor"), std::string::npos);
  // The next export has it.
  EXPECT_NE(streamed_file("default", 2024)->find("Tussendoor"), std::string::npos);
}

// A walk that notes the heap in use at every booking it hands over.
class XsHeapWatchingWalk final : public XafBookingWalk {
 public:
  explicit XsHeapWatchingWalk(XafBookingWalk& inner) : inner_(inner) {}
  storage::Result<void> walk(const XafBookingVisit& visit) override {
    return inner_.walk(watching(visit));
  }
  storage::Result<void> walk_figures(const XafBookingVisit& visit) override {
    return inner_.walk_figures(watching(visit));
  }
  std::uint64_t peak = 0;

 private:
  XafBookingVisit watching(const XafBookingVisit& visit) {
    return [this, &visit](std::size_t journal, XafExportTransaction&& booking) {
      peak = std::max(peak, xs_heap_in_use());
      return visit(journal, std::move(booking));
    };
  }

  XafBookingWalk& inner_;
};

struct XsHeldBytes {
  std::uint64_t streamed = 0;  // above the heap in use before the write
  std::uint64_t whole = 0;     // the same with the whole record assembled
  std::uint64_t file = 0;
};

TEST_F(XafStreamTest, TheMemoryHeldWhileWritingDoesNotGrowWithTheYear) {
  // The heap each way of writing holds at its fullest, above what was in
  // use before it began, for a year and for a year four times its size.
  const auto measure = [&]() {
    XsHeldBytes held;
    const auto discard = [&](std::string_view chunk) {
      held.file += chunk.size();
      held.streamed = std::max(held.streamed, xs_heap_in_use());
      return true;
    };
    for (int round = 0; round < 2; ++round) {  // the first warms the statements
      held.file = 0;
      auto conn = pool()->acquire();
      EXPECT_TRUE(conn);
      if (!conn) return held;
      const std::uint64_t base = xs_heap_in_use();
      held.streamed = base;
      {
        auto snapshot = storage::Tx::begin(**conn);
        EXPECT_TRUE(snapshot);
        auto head = assemble_xaf_head_in(**conn, "default", 2024);
        EXPECT_TRUE(head) << head.error().display();
        if (!head) return held;
        XafStoredBookings stored(**conn, *head, "default", 2024);
        XsHeapWatchingWalk watched(stored);
        auto ok = write_xaf_auditfile_streamed(*head, watched, discard);
        EXPECT_TRUE(ok) << ok.error().display();
        held.streamed = std::max(held.streamed, watched.peak) - base;
      }
      const std::uint64_t whole_base = xs_heap_in_use();
      auto data = assemble_xaf_export_in(**conn, "default", 2024);
      EXPECT_TRUE(data);
      const std::uint64_t whole_held = xs_heap_in_use();
      held.whole = whole_held > whole_base ? whole_held - whole_base : 0;
    }
    return held;
  };
  add_year(2000);
  const XsHeldBytes small = measure();
  add_year(6000, 3000);
  const XsHeldBytes large = measure();
  ASSERT_GT(large.file, 3 * small.file);
  // The measure sees what a whole record holds: it grows with the year.
  EXPECT_GT(large.whole, small.whole + 4 * 1024 * 1024) << small.whole << " " << large.whole;
  // The streamed write holds the master data, the database's page cache and
  // one booking, whatever the year holds.
  EXPECT_LT(large.streamed, small.streamed + 1024 * 1024)
      << small.streamed << " " << large.streamed;
  EXPECT_LT(large.streamed, 4u * 1024 * 1024) << large.streamed;
}

// The bundle as the builder made it before it streamed: every entry from the
// whole assembled record, in the same archive calls.
storage::Result<std::string> xs_reference_bundle(storage::Pool& pool, std::string_view company,
                                                 std::int32_t year, const core::Clock& clock) {
  auto zip = exports::ZipWriter::create();
  if (!zip) return storage::fail(std::move(zip.error()));
  const std::string xaf_name = "xaf-" + std::to_string(year) + ".xml";
  const std::string balance_name = "proefbalans-" + std::to_string(year) + ".csv";
  for (const std::string& name : {xaf_name, balance_name, std::string("README.txt")}) {
    if (auto added = zip->add(name, ""); !added) return storage::fail(std::move(added.error()));
  }
  XafExportData data;
  exports::BundleReadme readme;
  readme.year = year;
  readme.generated_at = core::format_civil(clock.local_now(), "%Y-%m-%d %H:%M");
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    auto snapshot = storage::Tx::begin(**conn);
    if (!snapshot) return storage::fail(std::move(snapshot.error()));
    auto assembled = assemble_xaf_export_in(**conn, company, year);
    if (!assembled) return storage::fail(std::move(assembled.error()));
    data = std::move(*assembled);
    readme.company_name = exports::bundle_company_name(**conn, company);
    readme.company_vat = storage::company_setting_get(**conn, company, "company_vat", "");
    readme.company_kvk = storage::company_setting_get(**conn, company, "company_kvk", "");
    auto listed = documents::list_posted_year_documents(**conn, company, year);
    if (!listed) return storage::fail(std::move(listed.error()));
    exports::DocumentEntryNames names;
    for (const documents::BookedDocument& doc : *listed) {
      auto read = documents::read_document(**conn, doc.id, company);
      if (!read) return storage::fail(std::move(read.error()));
      if (auto added = zip->add(names.name_for(doc.transaction_id, doc.id, doc.filename),
                                read->content);
          !added) {
        return storage::fail(std::move(added.error()));
      }
    }
  }
  if (auto added = zip->replace_written(
          xaf_name,
          [&data](const exports::ZipWriter::EntrySink& sink) -> storage::Result<void> {
            return write_xaf_auditfile(data, sink);
          });
      !added) {
    return storage::fail(std::move(added.error()));
  }
  auto balance = exports::trial_balance_csv(exports::trial_balance_of(data));
  if (!balance) return storage::fail(std::move(balance.error()));
  for (const XafExportJournal& j : data.journals) {
    readme.bookings += static_cast<std::int64_t>(j.transactions.size());
  }
  if (auto added = zip->replace(balance_name, *balance); !added) {
    return storage::fail(std::move(added.error()));
  }
  if (auto added = zip->replace("README.txt", exports::bundle_readme(readme)); !added) {
    return storage::fail(std::move(added.error()));
  }
  auto archive = zip->finish();
  if (!archive) return storage::fail(std::move(archive.error()));
  return archive->read_all();
}

TEST_F(XafStreamTest, TheStreamedBundleIsTheArchiveTheWholeRecordGives) {
  add_year(2500);
  exec(
      "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
      "data) VALUES ('doc-1', 'default', 1001, 'bon.pdf', 'application/pdf', 8, "
      "CAST('%PDF-1.4' AS BLOB)), ('doc-2', 'default', 1001, 'bon.pdf', 'application/pdf', 3, "
      "CAST('abc' AS BLOB)), ('doc-3', 'default', 1002, 'a/b.pdf', 'application/pdf', 1, "
      "CAST('x' AS BLOB))");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'company_vat', 'NL1')");
  const core::FixedClock clock(*core::Timestamp::from_unix(1735732800));
  for (const std::int32_t year : {2024, 2025}) {
    SCOPED_TRACE(year);
    auto reference = xs_reference_bundle(*pool(), "default", year, clock);
    ASSERT_TRUE(reference) << reference.error().display();
    auto bundle = exports::build_accountant_bundle(*pool(), "default", year, true, clock);
    ASSERT_TRUE(bundle) << bundle.error().display();
    auto bytes = bundle->archive.read_all();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), reference->size());
    EXPECT_TRUE(*bytes == *reference);
  }
}

}  // namespace
}  // namespace tallvane::xaf

#undef TALLVANE_XAF_STREAM_ASAN
