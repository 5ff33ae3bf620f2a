/*
 * Gives each test its own ledger database by copying a migrated template file instead of running
 * the migration again. The template is built at most once per process and reused by later
 * processes through a file name derived from the schema. LedgerDbTest copies it, opens a pool,
 * keeps one connection for the whole test and makes the default company; LedgerTest then seeds
 * master data and one booking on top. A derived fixture has to run the base SetUp() first, because
 * the helpers work through that connection.
 */
#include "support/ledger_fixture.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/uuid.hpp"
#include "journal/journal_service.hpp"
#include "storage/companies.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/migrate.hpp"
#include "storage/periods_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/schema_scripts.hpp"

namespace tallvane::testing {

using storage::AccountType;
using storage::DebitCredit;
using storage::JournalType;

// EXPECT is used because ASSERT cannot return from a function with a result. A bad text therefore
// fails the test but still yields a default value, and the caller runs on; date() does the same.
core::Decimal dec(std::string_view text) {
  auto d = core::Decimal::parse(text);
  EXPECT_TRUE(d) << "not a decimal: " << text;
  return d ? *d : core::Decimal();
}

core::Date date(std::string_view text) {
  auto d = core::Date::parse(text);
  EXPECT_TRUE(d) << "not a date: " << text;
  return d ? *d : core::Date();
}

storage::Transaction booking(std::string_view journal_id, std::string_view day,
                             std::string_view description, std::initializer_list<LineSpec> lines,
                             std::string_view company_id) {
  // Nothing here checks that debits equal credits, so a test can also build an unbalanced booking.
  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = std::string(journal_id);
  t.description = std::string(description);
  t.date = date(day);
  // Both come from the parsed date: "2024-03-15" gives fiscal year 2024 and period 3.
  t.fiscal_year = t.date.year();
  t.period_number = static_cast<std::uint8_t>(t.date.month());
  std::int64_t nr = 0;
  for (const LineSpec& spec : lines) {
    storage::TransactionLine l;
    l.line_nr = ++nr;
    l.account_id = spec.account_id;
    l.effective_date = t.date;
    l.description = std::string(description);
    l.amount = dec(spec.amount);
    l.debit_credit = spec.side;
    l.relation_id = spec.relation_id;
    t.lines.push_back(std::move(l));
  }
  return t;
}

namespace {

// Reports failure through `error`, left untouched on success. Pool and connection are locals, so
// they are released before the caller renames the file.
void build_migrated(const std::filesystem::path& path, std::string& error) {
  storage::PoolOptions opts;
  opts.path = path.string();
  auto pool = storage::Pool::open(opts);
  if (!pool) {
    error = pool.error().display();
    return;
  }
  auto conn = (*pool)->acquire();
  if (!conn) {
    error = conn.error().display();
    return;
  }
  auto migrated = storage::migrate(**conn);
  if (!migrated) {
    error = migrated ? "migration statements failed" : migrated.error().display();
    return;
  }
  // Folds the WAL into the file so the file alone is the database.
  if (auto r = (*conn)->exec_script("PRAGMA journal_mode = DELETE"); !r) {
    error = r.error().display();
  }
}

// Migrating costs a few hundred committed statements, and ctest runs every
// test in a process of its own; so the template outlives the process.
DatabaseTemplate make_migrated_template() {
  // Names and SQL both feed the digest, so a changed schema gets a new file name and an older
  // template is not picked up.
  std::string scripts;
  for (const storage::SchemaScript& s : storage::SCHEMA_SCRIPTS) {
    scripts += s.name;
    scripts += s.sql;
  }
  // The migration makes the long-write guards from code, not from a script.
  scripts += storage::long_write_guard_form();
  const auto digest = core::sha256(scripts);
  DatabaseTemplate out;
  // The first 8 digest bytes give 16 hex digits in the name.
  out.file =
      std::filesystem::temp_directory_path() /
      ("tallvane-ledger-template-" + core::hex_encode(core::ByteView(digest.data(), 8)) + ".db");
  // An existing file counts as complete, because a template gets this name only by the rename
  // below.
  if (std::filesystem::exists(out.file)) return out;

  // Built under a name of its own and renamed into place, so a test program
  // running at the same time never copies a half-made file.
  const auto building = std::filesystem::temp_directory_path() /
                        ("tallvane-ledger-template-" + core::new_uuid_v4_simple() + ".db");
  build_migrated(building, out.error);
  std::error_code ec;
  // Both paths are in the same folder, so the rename does not cross file systems. If two programs
  // race, each moves in a template built from the same schema.
  if (out.error.empty()) std::filesystem::rename(building, out.file, ec);
  if (ec) out.error = ec.message();
  // Clears what a failed build leaves behind. After a successful rename the first name is already
  // gone, which remove() does not treat as an error. ec is reused here, so the rename's error had
  // to be saved before.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(building.string() + suffix, ec);
  }
  return out;
}

}  // namespace

const DatabaseTemplate& migrated_database_template() {
  // A failure is kept as well: later calls in this process return the same error without trying
  // again.
  static const DatabaseTemplate instance = make_migrated_template();
  return instance;
}

bool copy_migrated_database(const std::filesystem::path& file) {
  const DatabaseTemplate& migrated = migrated_database_template();
  if (!migrated.error.empty()) {
    ADD_FAILURE() << "no migrated database: " << migrated.error;
    return false;
  }
  std::error_code ec;
  // Without copy options this fails when `file` already exists, so the target must be a new path.
  std::filesystem::copy_file(migrated.file, file, ec);
  if (ec) ADD_FAILURE() << "copying the migrated database: " << ec.message();
  return !ec;
}

void LedgerDbTest::SetUp() {
  // The random name keeps tests that run at the same time apart.
  dir_ = std::filesystem::temp_directory_path() / ("tallvane-ledger-" + core::new_uuid_v4_simple());
  std::filesystem::create_directories(dir_);
  // The copy must be in place before the pool opens this path. A failed ASSERT returns from
  // SetUp() at once, leaving conn_ empty, so db() must not be used after that.
  ASSERT_TRUE(copy_migrated_database(db_path()));
  storage::PoolOptions opts;
  opts.path = db_path().string();
  auto pool = storage::Pool::open(opts);
  ASSERT_TRUE(pool) << pool.error().display();
  pool_ = *pool;
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn) << conn.error().display();
  conn_.emplace(std::move(*conn));
  auto company = storage::ensure_company(db(), kCompany, "Mijn Administratie");
  ASSERT_TRUE(company) << company.error().display();
}

void LedgerDbTest::TearDown() {
  // The connection goes back before this fixture lets go of the pool, and both go before the
  // folder is deleted. The error_code form keeps a failed cleanup from throwing.
  conn_.reset();
  pool_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void LedgerDbTest::exec(std::string_view sql, const std::vector<storage::Value>& params) {
  auto r = db().execute(sql, params);
  // ASSERT returns only from this helper; the calling test continues unless it checks
  // HasFatalFailure().
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

std::int64_t LedgerDbTest::count(std::string_view sql, const std::vector<storage::Value>& params) {
  auto row = db().query_one(sql, params);
  EXPECT_TRUE(row) << sql << ": " << row.error().display();
  // A failed query and a missing row both give -1, which no COUNT(*) can return.
  if (!row || !*row) return -1;
  return (*row)->int64(0);
}

std::string LedgerDbTest::text(std::string_view sql, const std::vector<storage::Value>& params) {
  auto row = db().query_one(sql, params);
  EXPECT_TRUE(row) << sql << ": " << row.error().display();
  if (!row || !*row) return "<no row>";
  return (*row)->text(0).value_or("<null>");
}

void LedgerDbTest::add_company(std::string_view id, std::string_view name) {
  auto r = storage::ensure_company(db(), id, name);
  ASSERT_TRUE(r) << r.error().display();
}

void LedgerTest::SetUp() {
  LedgerDbTest::SetUp();
  // A fatal failure in the base SetUp() returns only from that function, so without this check the
  // seeding would go on without a usable connection.
  if (HasFatalFailure()) return;

  // The order below matters: the booking at the end refers to accounts, a journal, a relation and
  // a period that are inserted first.
  const std::string company(kCompany);
  struct AccountSpec {
    const char* id;
    const char* description;
    AccountType type;
    std::optional<std::string> category;
  };
  for (const AccountSpec& a : {
           AccountSpec{"1100", "Bank", AccountType::Balance, "Liquide middelen"},
           AccountSpec{"1300", "Debiteuren", AccountType::Balance, "Vorderingen"},
           AccountSpec{"1520", "Af te dragen btw", AccountType::Balance, "Schulden"},
           AccountSpec{"1600", "Crediteuren", AccountType::Balance, "Schulden"},
           AccountSpec{"4300", "Huisvestingskosten", AccountType::ProfitLoss, "Kosten"},
           AccountSpec{"8000", "Omzet", AccountType::ProfitLoss, "Omzet"},
       }) {
    auto r = storage::insert_ledger_account(
        db(), {company, a.id, a.description, a.type, a.category, std::nullopt});
    ASSERT_TRUE(r) << r.error().display();
  }
  for (const storage::Journal& j : {
           storage::Journal{company, "BANK", "Bankboek", JournalType::Bank},
           storage::Journal{company, "MEM", "Memoriaal", JournalType::Memorial},
           storage::Journal{company, "VERK", "Verkoopboek", JournalType::Sales},
       }) {
    auto r = storage::insert_journal(db(), j);
    ASSERT_TRUE(r) << r.error().display();
  }

  storage::Relation customer;
  customer.company_id = company;
  customer.id = "DEB001";
  customer.name = "Jansen BV";
  customer.email = "administratie@jansen.example";
  customer.street_address = {"Dorpsstraat 1", "Utrecht", "3511 AA", "NL"};
  customer.bank_accounts = {{"NL91ABNA0417164300", "ABNANL2A"}};
  auto rel = storage::insert_relation(db(), customer);
  ASSERT_TRUE(rel) << rel.error().display();

  auto periods = storage::ensure_fiscal_periods(db(), company, kYear);
  ASSERT_TRUE(periods) << periods.error().display();

  // Goes through the journal service, not straight into storage. The entry balances: 1210.00 debit
  // against 1000.00 + 210.00 credit. Only the 1300 line names the customer; the others keep the
  // default of no relation.
  auto id =
      journal::create_transaction(db(), booking("VERK", "2024-03-15", "Factuur 2024-001 Jansen BV",
                                                {{"1300", "1210.00", DebitCredit::Debit, "DEB001"},
                                                 {"8000", "1000.00", DebitCredit::Credit},
                                                 {"1520", "210.00", DebitCredit::Credit}}));
  ASSERT_TRUE(id) << id.error().display();
  // Tests should use this stored id instead of assuming a number.
  first_booking_id = *id;
}

}  // namespace tallvane::testing
