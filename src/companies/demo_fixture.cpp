/*
 * Fills a company with a small, fixed set of demo books and reports how many rows of each kind it
 * added. One write transaction covers the load: optional wipe, company, accounts, journals,
 * relations, bookings and last a recurring template, so that what a booking names is stored before
 * it. The constant tables hold the content, and the current date supplies the year in which the
 * bookings fall. Each row is looked up before it is inserted, so a repeated load fills gaps and
 * leaves rows it finds as they are.
 */
#include "companies/demo_fixture.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json_write.hpp"
#include "storage/companies.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records/journal.hpp"
#include "storage/records/ledger_account.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/transaction.hpp"
#include "storage/relations_repo.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::companies {

namespace {

using storage::AccountType;
using storage::DebitCredit;
using storage::DomainError;
using storage::JournalType;

struct DemoAccount {
  std::string_view id;
  std::string_view description;
  AccountType type;
};
// Each account number used in demo_bookings and template_lines_json must have a row here, since
// the loader creates no other accounts.
constexpr DemoAccount kAccounts[] = {
    {"11001", "Bank INGB", AccountType::Balance},
    {"13010", "Debiteuren", AccountType::Balance},
    {"15020", "BTW af te dragen hoog", AccountType::Balance},
    {"15220", "Voorbelasting", AccountType::Balance},
    {"16010", "Crediteuren", AccountType::Balance},
    {"40100", "Kantoorartikelen", AccountType::ProfitLoss},
    {"40200", "Software / SaaS", AccountType::ProfitLoss},
    {"80002", "Verkoop hoog 21%", AccountType::ProfitLoss},
    {"80003", "Verkoop binnen EU", AccountType::ProfitLoss},
};

struct DemoJournal {
  std::string_view id;
  std::string_view description;
  JournalType type;
};
// The bookings use VERKOOP, INKOOP and BANK and the template INKOOP; MEMO is created without any
// demo entry.
constexpr DemoJournal kJournals[] = {
    {"VERKOOP", "Verkoopboek", JournalType::Sales},
    {"INKOOP", "Inkoopboek", JournalType::Purchase},
    {"BANK", "Bank INGB", JournalType::Bank},
    {"MEMO", "Memoriaal", JournalType::Memorial},
};

// `country` is stored twice, as the country of tax registration and as that of the address.
struct DemoRelation {
  std::string_view id;
  std::string_view name;
  std::string_view country;
  std::string_view vat_number;
};
constexpr DemoRelation kRelations[] = {
    {"CUST-001", "Van Dalen Koffie BV", "NL", "NL001234567B01"},
    {"CUST-EU-001", "Berlin Retail GmbH", "DE", "DE987654321"},
    {"SUP-001", "Office Depot Nederland", "NL", "NL009876543B01"},
    {"SUP-EU-001", "Parisian Cloud SAS", "FR", "FR12345678901"},
};

// One side of a booking. `amount` is unsigned decimal text and `side` gives the direction;
// `reference` ends up as both the document and the invoice reference. The views point at literals,
// so a line may outlive the function that built it.
struct DemoLine {
  std::string_view account;
  std::string_view amount;
  std::optional<std::string_view> relation;
  DebitCredit side;
  std::optional<std::string_view> reference;
};

// Has no year: the loader adds it, so a day must exist in every year (29 February would fail in
// most). The description owns its text because some are put together at run time. It is also part
// of the key that recognises a stored booking, so changing one makes the next load add the booking
// again beside the old one.
struct DemoBooking {
  unsigned month;
  unsigned day;
  std::string_view journal;
  std::string description;
  std::vector<DemoLine> lines;
};

// The nine bookings in storing order; the "2025" inside texts is fixed.
std::vector<DemoBooking> demo_bookings() {
  using enum DebitCredit;
  // Within each booking debits must equal credits; keep this when changing an amount.
  std::vector<DemoBooking> b;
  // A sale of 100.00 with 21% VAT: 121.00 debit on 13010 against 21.00 on 15020 and 100.00 on
  // 80002.
  b.push_back({2,
               15,
               "VERKOOP",
               "CUST-001 factuur 2025-001",
               {{"13010", "121.00", "CUST-001", Debit, "INV-001"},
                {"15020", "21.00", std::nullopt, Credit, std::nullopt},
                {"80002", "100.00", "CUST-001", Credit, "INV-001"}}});
  // Settles INV-001 in full: the 121.00 credit on 13010 carries the same relation and reference as
  // the sale's debit, which leaves nothing open on that invoice.
  b.push_back({3,
               5,
               "BANK",
               "CUST-001 betaling INV-001",
               {{"11001", "121.00", std::nullopt, Debit, std::nullopt},
                {"13010", "121.00", "CUST-001", Credit, "INV-001"}}});
  // A sale without a VAT line, so the full 2500.00 goes to 80003. No payment follows, so INV-002
  // stays open.
  b.push_back({5,
               10,
               "VERKOOP",
               "CUST-EU-001 export invoice",
               {{"13010", "2500.00", "CUST-EU-001", Debit, "INV-002"},
                {"80003", "2500.00", "CUST-EU-001", Credit, "INV-002"}}});
  // Here 100.00 includes the VAT: 100.00 / 1.21 = 82.64 cost on 40100, and the remaining 17.36
  // goes to 15220.
  b.push_back({1,
               20,
               "INKOOP",
               "Office Depot bestelling",
               {{"40100", "82.64", "SUP-001", Debit, "OD-2025-42"},
                {"15220", "17.36", std::nullopt, Debit, std::nullopt},
                {"16010", "100.00", "SUP-001", Credit, "OD-2025-42"}}});
  b.push_back({2,
               5,
               "BANK",
               "Office Depot betaling",
               {{"16010", "100.00", "SUP-001", Debit, "OD-2025-42"},
                {"11001", "100.00", std::nullopt, Credit, std::nullopt}}});
  // Three monthly purchases of 50.00 with no payment, so 150.00 stays open on 16010 for
  // SUP-EU-001.
  constexpr std::pair<unsigned, std::string_view> kSaasMonths[] = {
      {4, "PAR-042"}, {5, "PAR-043"}, {6, "PAR-044"}};
  for (const auto& [month, ref] : kSaasMonths) {
    b.push_back({month,
                 1,
                 "INKOOP",
                 "Parisian Cloud " + std::string(ref),
                 {{"40200", "50.00", "SUP-EU-001", Debit, ref},
                  {"16010", "50.00", "SUP-EU-001", Credit, ref}}});
  }
  // Left unpaid: 500.00 plus 105.00 VAT. With the 2500.00 of INV-002 the demo ends with 3105.00
  // open on 13010.
  b.push_back({8,
               20,
               "VERKOOP",
               "CUST-001 factuur 2025-099 (open)",
               {{"13010", "605.00", "CUST-001", Debit, "INV-099"},
                {"15020", "105.00", std::nullopt, Credit, std::nullopt},
                {"80002", "500.00", "CUST-001", Credit, "INV-099"}}});
  return b;
}

// Copies a view into an owning string and keeps an absent value absent instead of turning it into
// an empty text.
std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Turns one fixture booking into a stored transaction. All lines share the booking's date and
// description; an error is passed up and ends the load.
storage::Result<void> insert_demo_booking(storage::Connection& conn, std::string_view company_id,
                                          std::int32_t year, const DemoBooking& booking) {
  const auto date = core::Date::from_ymd(year, booking.month, booking.day);
  if (!date) {
    return storage::fail(DomainError::validation("invalid demo date " + std::to_string(year) + "-" +
                                                 std::to_string(booking.month) + "-" +
                                                 std::to_string(booking.day)));
  }
  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = std::string(booking.journal);
  t.description = booking.description;
  // The period is the month number, 1 to 12, so the narrowing cast loses nothing.
  t.period_number = static_cast<std::uint8_t>(booking.month);
  t.fiscal_year = year;
  t.date = *date;
  // Lines are numbered from 1 in the order of the fixture.
  std::int64_t nr = 0;
  for (const DemoLine& l : booking.lines) {
    storage::TransactionLine line;
    line.line_nr = ++nr;
    line.account_id = std::string(l.account);
    line.description = booking.description;
    line.amount = core::Decimal::parse(l.amount).value_or(core::Decimal());
    line.debit_credit = l.side;
    line.relation_id = opt(l.relation);
    line.doc_ref = opt(l.reference);
    line.invoice_ref = opt(l.reference);
    line.effective_date = *date;
    t.lines.push_back(std::move(line));
  }
  auto id = storage::insert_transaction(conn, t);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

// A demo booking is known by its journal, date and description: a second
// load (in the same year) must not store it again.
std::string booking_key(std::string_view journal, std::int32_t year, unsigned month, unsigned day,
                        std::string_view description) {
  // The separator keeps neighbouring fields from running together. The date text must have the
  // same form as the stored `date` column, because stored_demo_bookings builds its keys from that
  // column and the two are compared as plain strings.
  const auto date = core::Date::from_ymd(year, month, day);
  return std::string(journal) + '\x1f' + (date ? date->to_string() : std::string()) + '\x1f' +
         std::string(description);
}

// The keys of the company's bookings of `year`; REQUIRES: inside the loading
// transaction, so what it finds cannot change before the inserts.
storage::Result<std::unordered_set<std::string>> stored_demo_bookings(storage::Connection& conn,
                                                                      const std::string& company,
                                                                      std::int32_t year) {
  auto rows = conn.query(R"(
      SELECT journal_id, date, description FROM transactions
       WHERE company_id = ?1 AND fiscal_year = ?2)",
                         {company, std::int64_t{year}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::string> keys;
  for (const storage::Row& r : *rows) {
    keys.insert(r.str(0) + '\x1f' + r.str(1) + '\x1f' + r.str(2));
  }
  return keys;
}

// Removes the company's whole bookkeeping in these tables, in every year and including rows the
// demo never made. Rows that refer to others go first: lines before transactions, and templates
// and transactions before the relations, journals and accounts they name.
storage::Result<void> wipe_books(storage::Connection& conn, const std::string& company) {
  constexpr std::string_view kWipe[] = {
      "DELETE FROM transaction_lines WHERE company_id = ?1",
      "DELETE FROM transactions WHERE company_id = ?1",
      "DELETE FROM booking_templates WHERE company_id = ?1",
      "DELETE FROM relations WHERE company_id = ?1",
      "DELETE FROM journals WHERE company_id = ?1",
      "DELETE FROM ledger_accounts WHERE company_id = ?1",
  };
  for (std::string_view sql : kWipe) {
    if (auto r = conn.execute(sql, {company}); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

constexpr std::string_view kTemplateId = "tpl-saas-parisian";

// The template's lines as a JSON array: 50.00 debit on 40200 and 50.00 credit on 16010, the same
// entry as the monthly bookings in demo_bookings. Amounts are written as text, not as JSON
// numbers.
std::string template_lines_json() {
  core::json::Json lines = core::json::Json::array();
  for (std::string_view side : {"Debit", "Credit"}) {
    core::json::Json l = core::json::Json::object();
    l["account_id"] = side == "Debit" ? "40200" : "16010";
    l["description"] = "Parisian Cloud SaaS";
    l["amount"] = "50.00";
    l["debit_credit"] = side;
    l["relation_id"] = "SUP-EU-001";
    lines.push_back(std::move(l));
  }
  return core::json::dump(lines);
}

// Writes the demo rows; REQUIRES: inside the caller's write transaction.
storage::Result<DemoSeedSummary> load_in_tx(storage::Connection& conn, const std::string& company,
                                            bool wipe_existing, const core::Date& today) {
  // Counts only rows inserted by this call; a row that was already there adds nothing.
  DemoSeedSummary s;
  // Must come before the existence checks below, or they would find the old rows and skip
  // inserting what the wipe then removes.
  if (wipe_existing) {
    if (auto r = wipe_books(conn, company); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = storage::ensure_company(conn, company, "Demo Administratie VOF"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An account is matched by id alone: one that exists under another description or type is kept
  // unchanged. Journals and relations below follow the same rule.
  for (const DemoAccount& a : kAccounts) {
    auto exists = storage::ledger_account_exists(conn, company, a.id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) continue;
    storage::LedgerAccount account{company, std::string(a.id), std::string(a.description),
                                   a.type,  std::nullopt,      std::nullopt};
    if (auto r = storage::insert_ledger_account(conn, account); !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++s.accounts;
  }
  for (const DemoJournal& j : kJournals) {
    auto existing = storage::get_journal(conn, company, j.id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) continue;
    storage::Journal journal{company, std::string(j.id), std::string(j.description), j.type};
    if (auto r = storage::insert_journal(conn, journal); !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++s.journals;
  }
  for (const DemoRelation& d : kRelations) {
    auto exists = storage::relation_exists(conn, company, d.id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) continue;
    storage::Relation relation;
    relation.company_id = company;
    relation.id = std::string(d.id);
    relation.name = std::string(d.name);
    relation.tax_registration_country = std::string(d.country);
    relation.tax_ident = std::string(d.vat_number);
    relation.street_address = storage::Address{"", "", "", std::string(d.country)};
    if (auto r = storage::insert_relation(conn, relation); !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++s.relations;
  }
  // Read once, before the inserts; that suffices because the nine demo bookings have distinct
  // keys. Only the current year is searched, so a load in a later year adds a new set beside the
  // old one.
  auto stored = stored_demo_bookings(conn, company, today.year());
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const DemoBooking& b : demo_bookings()) {
    if (stored->contains(booking_key(b.journal, today.year(), b.month, b.day, b.description))) {
      continue;
    }
    if (auto r = insert_demo_booking(conn, company, today.year(), b); !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++s.transactions;
  }
  auto tpl =
      conn.query_one("SELECT id FROM booking_templates WHERE id = ?1", {std::string(kTemplateId)});
  if (!tpl) return std::unexpected(std::move(tpl.error()));
  if (!*tpl) {
    // Fifteen days ahead, so 20 March gives 4 April; if that date cannot be formed, today is used.
    const core::Date next_run = today.add_days(15).value_or(today);
    auto r = conn.execute(
        R"(
        INSERT INTO booking_templates (id, company_id, name, description, journal_id, lines,
                                       relation_id, is_recurring, recurrence_interval,
                                       recurring_day, next_run_date)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 'monthly', 1, ?8))",
        {std::string(kTemplateId), company, std::string("Parisian Cloud SaaS (maandelijks)"),
         std::string("Demo terugkerende boeking"), std::string("INKOOP"), template_lines_json(),
         std::string("SUP-EU-001"), next_run.to_string()});
    if (!r) return std::unexpected(std::move(r.error()));
    ++s.templates;
  }
  return s;
}

}  // namespace

// Runs the load in a transaction of its own and returns the counts only after a successful commit;
// any error leaves before the commit.
storage::Result<DemoSeedSummary> load_demo_fixture(storage::Connection& conn,
                                                   std::string_view company_id, bool wipe_existing,
                                                   const core::Clock& clock) {
  const std::string company(company_id);
  // Immediate mode claims the write lock at the start, so no other writer can add a row between an
  // existence check and the insert that relies on it.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The clock is read once and in UTC, so all bookings share one year even when the load runs
  // across midnight at New Year.
  auto summary = load_in_tx(conn, company, wipe_existing, clock.now().utc_date());
  if (!summary) return summary;
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return summary;
}

}  // namespace tallvane::companies
