// The client portal against a fresh database: paging and its normalising,
// the private filter and flag, exact debit totals, the dashboard's counts,
// and the upload's checks and its all-or-none store with unique numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collaboration/portal.hpp"
#include "mailbox/portal_uploads.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::collaboration {
namespace {

using testing::kCompany;

// Seeds rows with plain SQL and then calls the portal functions on the same database, so that
// their answers are checked against rows they did not write themselves. In the paging and filter
// tests the raw request values pass through portal_paging_of and portal_filter_of before
// list_portal_bookings reads. The upload tests run check_portal_upload and store_portal_upload
// apart from each other, the store being handed ready files. The second company, beta, is added in
// SetUp and holds rows that would change a result if a company condition were dropped.
class PortalTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company("beta", "Beta BV");
  }
  // A booking row with its lines (amount text, side), written as stored.
  void booking(std::int64_t id, std::string_view day,
               std::vector<std::pair<std::string, std::string>> lines = {},
               std::string_view company = kCompany) {
    // No value is given for is_private, so a booking starts with the column's default. Tests that
    // need a private booking go through toggle_booking_private.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, 'MEM', ?3, 1, 2024, ?4)",
        {std::string(company), id, "Boeking " + std::to_string(id), std::string(day)});
    std::int64_t nr = 0;
    // Lines are numbered from 1 in the order given, because ++nr runs before the value is bound.
    // The amount goes in as the text it was given, which is how the debit test gets " 21.00 ",
    // "abc" and an empty amount into the table.
    for (auto& [amount, side] : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) "
          "VALUES (?1, ?2, ?3, '1100', ?4, '', ?5, ?6)",
          {std::string(company), id, ++nr, std::string(day), amount, side});
    }
  }
  // Keeps the order of the items, so one comparison checks both which bookings came back and how
  // they were sorted.
  std::vector<std::int64_t> ids(const std::vector<PortalBooking>& items) {
    std::vector<std::int64_t> out;
    for (const PortalBooking& b : items) out.push_back(b.id);
    return out;
  }
  // Folder and time are the same for each row, so callers tell the messages apart by uid.
  void message(std::string_view status, std::string_view source, std::int64_t uid,
               std::string_view company = kCompany) {
    exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, folder, received_at, status, source) "
        "VALUES (?1, ?2, 'CLIENT', '2024-03-01T10:00:00+00:00', ?3, ?4)",
        {std::string(company), uid, std::string(status), std::string(source)});
  }
  // Meant for instants that from_unix_millis accepts, because the result is dereferenced directly.
  core::Timestamp at_millis(std::int64_t ms) { return *core::Timestamp::from_unix_millis(ms); }
};

TEST_F(PortalTest, PagingNormalisesAndListsNewestDateThenHigherNumberFirst) {
  // The numbers and dates are mixed on purpose: sorting by number alone would give 5, 4, 3, 2, 1,
  // while date first and number second gives 5, 3, 2, 4, 1.
  booking(1, "2024-01-10");
  booking(2, "2024-03-05");
  booking(3, "2024-03-05");
  booking(4, "2024-02-01");
  booking(5, "2024-03-05");
  // Shares the newest date and has the highest number, so it would lead the first page and raise
  // the total to 6 if it leaked in from beta.
  booking(9, "2024-03-05", {}, "beta");
  // An absent page becomes 1 and an absent size 50; a zero is raised to 1 and a size of 1000 is
  // cut to 200. Page 2 of size 2 skips 5 and 3 and gives 2 and 4. A page past the end keeps its
  // number and is empty. The last case would start at row 4'294'967'294 * 200 = 858'993'458'800,
  // more than 32 bits hold, and must still give an empty page without an error.
  struct Case {
    std::optional<std::uint32_t> page, per_page;
    std::uint32_t want_page, want_per_page;
    std::vector<std::int64_t> want_ids;
  } cases[] = {
      {std::nullopt, std::nullopt, 1, 50, {5, 3, 2, 4, 1}},
      {0, 0, 1, 1, {5}},
      {std::nullopt, 1000, 1, 200, {5, 3, 2, 4, 1}},
      {2, 2, 2, 2, {2, 4}},
      {3, 2, 3, 2, {1}},
      {9, 2, 9, 2, {}},
      {4'294'967'295u, 200, 4'294'967'295u, 200, {}},
  };
  for (const Case& c : cases) {
    const PortalPaging paging = portal_paging_of(c.page, c.per_page);
    EXPECT_EQ(paging.page, c.want_page);
    EXPECT_EQ(paging.per_page, c.want_per_page);
    auto page = list_portal_bookings(db(), kCompany, paging, PortalFilter::all);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(ids(page->items), c.want_ids) << "page " << paging.page;
    // The total counts the matching bookings and not those on the page, so it stays 5 even where
    // the page is empty.
    EXPECT_EQ(page->total, 5);
  }
}

TEST_F(PortalTest, FilterFollowsTheFlagAndTheToggleInvertsItWithinTheCompany) {
  for (std::int64_t id = 1; id <= 4; ++id) booking(id, "2024-03-0" + std::to_string(id));
  // Has the same number as the booking toggled next, so a toggle that looked at the number alone
  // would also flip this row.
  booking(2, "2024-03-02", {}, "beta");
  auto first = toggle_booking_private(db(), kCompany, 2);
  ASSERT_TRUE(first) << first.error().display();
  // The toggle answers with the new state, not the one it replaced.
  EXPECT_TRUE(*first);
  ASSERT_TRUE(toggle_booking_private(db(), kCompany, 3).value_or(false));
  EXPECT_EQ(text("SELECT is_private FROM transactions WHERE company_id = 'beta' AND id = 2"), "0");
  // Only the exact lower-case words select a subset. An absent filter, another case, an empty
  // string or other text falls back to all bookings instead of giving an error.
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"private", {3, 2}},       {"business", {4, 1}}, {std::nullopt, {4, 3, 2, 1}},
      {"Private", {4, 3, 2, 1}}, {"", {4, 3, 2, 1}},   {"1; DROP", {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    auto page =
        list_portal_bookings(db(), kCompany, portal_paging_of({}, {}), portal_filter_of(c.filter));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(ids(page->items), c.want) << c.filter.value_or("<none>");
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.want.size()));
    for (const PortalBooking& b : page->items) EXPECT_EQ(b.is_private, b.id == 2 || b.id == 3);
  }
  auto second = toggle_booking_private(db(), kCompany, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Counts over both companies: booking 2 is back to business, which leaves booking 3 as the one
  // private row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_private = 1"), 1);
  // A number only another company holds is not found and changes nothing there.
  booking(7, "2024-03-07", {}, "beta");
  auto missing = toggle_booking_private(db(), kCompany, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Transaction with id '7'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'beta' AND is_private = 1"),
            0);
}

TEST_F(PortalTest, DebitTotalsAreTheExactSumsOfTheDebitLines) {
  // The credit line equals the two debits, so a net sum would give 0 where the debit sum is 100.00
  // + 21.00 = 121.00.
  booking(1, "2024-03-01", {{"100.00", "Debit"}, {"21.00", "Debit"}, {"121.00", "Credit"}});
  booking(2, "2024-03-02", {{"50.00", "Credit"}});
  // Spaces around an amount are tolerated, while text that is no number and an empty amount add
  // nothing, so this booking totals 21.00 and the list does not fail.
  booking(3, "2024-03-03", {{" 21.00 ", "Debit"}, {"abc", "Debit"}, {"", "Debit"}});
  // Beyond what a double holds exactly.
  booking(
      4, "2024-03-04",
      {{"12345678901234567.89", "Debit"}, {"0.01", "Debit"}, {"12345678901234567.90", "Credit"}});
  booking(1, "2024-03-01", {{"999.00", "Debit"}}, "beta");
  auto page = list_portal_bookings(db(), kCompany, portal_paging_of({}, {}), PortalFilter::all);
  ASSERT_TRUE(page) << page.error().display();
  std::vector<std::string> totals;
  for (const PortalBooking& b : page->items) totals.push_back(b.debit_total.to_string());
  // Newest first, so booking 4 leads. Comparing text also pins the decimals: the booking without
  // debit lines gives "0", not "0.00". Doubles of this size lie 2 apart, so 12345678901234567.90
  // can only come from decimal arithmetic.
  EXPECT_EQ(totals, (std::vector<std::string>{"12345678901234567.90", "21.00", "0", "121.00"}));
}

TEST_F(PortalTest, DashboardCountsBookingsAndPendingAndProcessedUploadsOnly) {
  // One date for all twelve, so the recent list can be ordered only by number; it holds ten, from
  // 12 down to 3.
  for (std::int64_t id = 1; id <= 12; ++id) booking(id, "2024-04-01");
  ASSERT_TRUE(toggle_booking_private(db(), kCompany, 12));
  ASSERT_TRUE(toggle_booking_private(db(), kCompany, 5));
  message("pending", "client_upload", 1);
  message("pending", "client_upload", 2);
  message("processed", "client_upload", 3);
  // Dismissed and failed uploads belong to neither counter, and the pending message from imap
  // below is no upload. That leaves 1 and 2 as pending and 3 as processed.
  message("dismissed", "client_upload", 4);
  message("error", "client_upload", 5);
  message("pending", "imap", 6);
  message("pending", "client_upload", 7, "beta");
  auto dashboard = portal_dashboard(db(), kCompany);
  ASSERT_TRUE(dashboard) << dashboard.error().display();
  EXPECT_EQ(dashboard->total_transactions, 12);
  EXPECT_EQ(dashboard->private_transactions, 2);
  EXPECT_EQ(dashboard->pending_uploads, 2);
  EXPECT_EQ(dashboard->processed_uploads, 1);
  EXPECT_EQ(ids(dashboard->recent_transactions),
            (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_TRUE(dashboard->recent_transactions.front().is_private);
}

TEST_F(PortalTest, AFailedReadIsAnErrorNotAZero) {
  booking(1, "2024-03-01", {{"10.00", "Debit"}});
  struct Case {
    std::string table;
    bool list_fails, dashboard_fails;
  } cases[] = {
      {"transaction_lines", true, false},
      {"mailbox_messages", false, true},
  };
  for (const Case& c : cases) {
    // Renaming the table makes the statements that read it fail. The name is joined into the SQL
    // because SQLite cannot bind a table name as a parameter.
    exec("ALTER TABLE " + c.table + " RENAME TO portal_gone");
    auto page = list_portal_bookings(db(), kCompany, portal_paging_of({}, {}), PortalFilter::all);
    // EXPECT and not ASSERT, so that a mismatch does not skip the rename back below; the next case
    // needs this table in place again.
    EXPECT_EQ(!page, c.list_fails) << c.table;
    auto dashboard = portal_dashboard(db(), kCompany);
    EXPECT_EQ(!dashboard, c.dashboard_fails) << c.table;
    exec("ALTER TABLE portal_gone RENAME TO " + c.table);
  }
}

TEST_F(PortalTest, UploadChecksRefuseBeforeAnythingIsStored) {
  const std::string at_limit(kPortalUploadMaxFileBytes, 'a');
  const std::string over_limit(kPortalUploadMaxFileBytes + 1, 'b');
  auto part = [](std::string_view bytes) {
    return PortalUploadPart{"f.pdf", "application/pdf", bytes};
  };
  std::vector<PortalUploadPart> twenty_one(21, part("x"));
  // Twenty files and an empty part are accepted, because empty parts are dropped before the
  // maximum of 20 is applied.
  std::vector<PortalUploadPart> twenty_and_empties(20, part("x"));
  twenty_and_empties.push_back(part(""));
  // One file over the limit refuses the whole upload, even next to a good one. An upload of empty
  // parts only is answered like one without parts.
  struct Case {
    std::vector<PortalUploadPart> parts;
    std::string error;  // empty: accepted
    std::size_t files = 0;
  } cases[] = {
      {{part(at_limit)}, "", 1},
      {{part("a"), part(over_limit)}, "Validation error: error.client.upload_too_large"},
      {{part("a"), part(""), part("c")}, "", 2},
      {twenty_and_empties, "", 20},
      {twenty_one, "Validation error: error.client.too_many_files|max=20"},
      {{part(""), part("")}, "Validation error: error.client.no_files"},
      {{}, "Validation error: error.client.no_files"},
  };
  for (const Case& c : cases) {
    auto files = check_portal_upload(c.parts);
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().display();
      EXPECT_EQ(files->size(), c.files);
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().display(), c.error);
    }
  }
}

TEST_F(PortalTest, UploadsOfOneMillisecondGetDistinctNumbers) {
  // This is 2024-03-12 10:00:00.123 UTC, the received_at expected below.
  const std::int64_t ms = 1'710'237'600'123;
  const std::vector<mailbox::PortalUploadFile> three = {{"a.pdf", "application/pdf", "1"},
                                                        {"b.pdf", "application/pdf", "22"},
                                                        {"c.jpg", "image/jpeg", "333"}};
  auto first = store_portal_upload(db(), kCompany, "klant-1", three, at_millis(ms));
  ASSERT_TRUE(first) << first.error().display();
  // Same millisecond and no user: the numbering has to go on after the first three, and the sender
  // falls back to "client".
  auto again = store_portal_upload(db(), kCompany, std::nullopt, {three[0]}, at_millis(ms));
  ASSERT_TRUE(again) << again.error().display();
  // Another company's folder keeps its own numbers.
  auto other = store_portal_upload(db(), "beta", std::nullopt, {three[0]}, at_millis(ms));
  ASSERT_TRUE(other) << other.error().display();
  // The millisecond itself is the first number tried, and a taken one moves on to the next: 0, 1,
  // 2 for the first upload and 3 for the second. The inner ORDER BY hands the rows to group_concat
  // in the order they were stored.
  EXPECT_EQ(text("SELECT group_concat(imap_uid - ?1, ',') FROM (SELECT imap_uid FROM "
                 "mailbox_messages WHERE company_id = 'default' ORDER BY id)",
                 {ms}),
            "0,1,2,3");
  EXPECT_EQ(text("SELECT imap_uid - ?1 FROM mailbox_messages WHERE company_id = 'beta'", {ms}),
            "0");
  // Each file becomes a message of its own with one attachment: 3 + 1 + 1 = 5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages m JOIN mailbox_attachments a "
                  "ON a.message_id = m.id WHERE m.folder = 'CLIENT' AND m.source = 'client_upload' "
                  "AND m.status = 'pending' AND m.attachment_count = 1 "
                  "AND m.subject = 'Klant-upload: ' || a.filename "
                  "AND m.received_at = '2024-03-12T10:00:00.123+00:00'"),
            5);
  EXPECT_EQ(text("SELECT group_concat(sender, ',') FROM (SELECT sender FROM mailbox_messages "
                 "WHERE company_id = 'default' ORDER BY id)"),
            "klant-1,klant-1,klant-1,client");
  // The log gets one row per upload and not per file, so three calls give three rows. Without a
  // user, entity_id is "client" but user_id stays null.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_upload' AND "
                  "entity_type = 'mailbox' AND ((entity_id = 'klant-1' AND details = 'count=3' "
                  "AND user_id = 'klant-1') OR (entity_id = 'client' AND details = 'count=1' "
                  "AND user_id IS NULL))"),
            3);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[2].filename, "c.jpg");
  EXPECT_EQ((*first)[2].bytes, 3);
  // Shows that the returned message_id leads to the message holding that very file.
  EXPECT_EQ(
      text("SELECT bytes FROM mailbox_attachments WHERE message_id = ?1", {(*first)[1].message_id}),
      "22");
}

TEST_F(PortalTest, AStoreThatFailsAtItsThirdFileLeavesNothing) {
  // The first two files go in and the third is refused. RAISE(ABORT) undoes only its own
  // statement, so the empty tables below show that the store rolled back the earlier files itself.
  exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON mailbox_attachments "
      "WHEN NEW.filename = 'c.pdf' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<mailbox::PortalUploadFile> files = {{"a.pdf", "application/pdf", "1"},
                                                        {"b.pdf", "application/pdf", "2"},
                                                        {"c.pdf", "application/pdf", "3"}};
  auto stored = store_portal_upload(db(), kCompany, "klant-1", files, at_millis(1'000));
  ASSERT_FALSE(stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_upload'"), 0);
}

}  // namespace
}  // namespace tallvane::collaboration
