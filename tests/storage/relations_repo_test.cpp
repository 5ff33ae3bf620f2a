// Relations with their bank accounts: all-or-nothing writes, search with
// sorting and paging, and the delete guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/journal_service.hpp"
#include "storage/relations_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::kCompany;

// Fills in only company, id, name and street address. Contact, e-mail, postal address and bank
// accounts keep their defaults, so a test sets just the fields it is about; the city can be passed
// in because the sort test needs different ones.
Relation relation(std::string id, std::string name, std::string city = "Utrecht") {
  Relation r;
  r.company_id = std::string(kCompany);
  r.id = std::move(id);
  r.name = std::move(name);
  r.street_address = {"Straat 1", std::move(city), "1234 AB", "NL"};
  return r;
}

class RelationsRepoTest : public testing::LedgerTest {
 protected:
  // Returns the ids in the order of the page, so one comparison checks matching, sorting and
  // paging together. A failed search is recorded as a test failure and gives an empty list,
  // because the error result holds no page to read.
  std::vector<std::string> ids(const std::optional<std::string>& search, ListParams params) {
    auto page = search_relations(db(), kCompany, search, params);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    if (page) {
      for (const Relation& r : page->items) out.push_back(r.id);
    }
    return out;
  }
};

TEST_F(RelationsRepoTest, InsertWithBankAccountsAndReadBack) {
  Relation r = relation("CRED01", "Bakker Groothandel");
  r.contact = "P. Bakker";
  r.tax_ident = "NL001234567B01";
  r.postal_address = Address{"Postbus 12", "Gouda", "2800 AA", "NL"};
  r.bank_accounts = {{"NL02RABO0123456789", "RABONL2U"}, {"NL20INGB0001234567", std::nullopt}};
  ASSERT_TRUE(insert_relation(db(), r));
  // The first star opens the result and leaves an optional relation, which is compared with r as a
  // whole: contact, tax number, postal address and both bank accounts, the second without a bank
  // id.
  EXPECT_EQ(*get_relation(db(), kCompany, "CRED01"), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts WHERE relation_id = 'CRED01'"), 2);

  // The same company and id again: the insert must fail, leave the first row's name alone and end
  // its own transaction. One left open would take in whatever this connection writes next.
  auto again = insert_relation(db(), relation("CRED01", "Other"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ((*get_relation(db(), kCompany, "CRED01"))->name, "Bakker Groothandel");
  EXPECT_FALSE(db().in_transaction());

  Relation no_postal = relation("CRED02", "Smit");
  ASSERT_TRUE(insert_relation(db(), no_postal));
  // Reads the columns directly: a relation without a postal address has NULL in all four of them,
  // not empty text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'CRED02' AND postal_address_street "
                  "IS NULL AND postal_address_city IS NULL AND postal_address_postal_code IS NULL "
                  "AND postal_address_country IS NULL"),
            1);
  // The same id under another company is a successful read that finds nothing, not an error.
  EXPECT_EQ(*get_relation(db(), "other", "CRED02"), std::nullopt);
}

TEST_F(RelationsRepoTest, DuplicateBankAccountStoresNothing) {
  Relation r = relation("CRED03", "Dubbel");
  // The two accounts share a number and differ only in bank id, so the bank id does not make an
  // account distinct. The relation and its first account are valid by themselves, which is why
  // their absence afterwards shows that the whole write was undone.
  r.bank_accounts = {{"NL02RABO0123456789", {}}, {"NL02RABO0123456789", "RABONL2U"}};
  auto failed = insert_relation(db(), r);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE(*relation_exists(db(), kCompany, "CRED03"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts WHERE relation_id = 'CRED03'"), 0);
}

TEST_F(RelationsRepoTest, UpdateLeavesExactlyTheGivenBankAccounts) {
  Relation r = relation("CRED04", "Visser");
  r.bank_accounts = {{"NL01", {}}, {"NL02", {}}, {"NL03", {}}};
  ASSERT_TRUE(insert_relation(db(), r));
  // The stored times count in whole seconds, so an insert and an update right after it could carry
  // the same one. An old date set by hand makes the change visible.
  exec("UPDATE relations SET updated_at = '2000-01-01' WHERE id = 'CRED04'");

  r.name = "Visser & Zn";
  r.email = "info@visser.example";
  // The new list replaces the old one instead of adding to it: NL01, NL02 and NL03 go, and only
  // NL09 is left.
  r.bank_accounts = {{"NL09", "BANKNL2A"}};
  ASSERT_TRUE(update_relation(db(), r));
  EXPECT_EQ(*get_relation(db(), kCompany, "CRED04"), r);
  EXPECT_NE(text("SELECT updated_at FROM relations WHERE id = 'CRED04'"), "2000-01-01");

  r.bank_accounts.clear();
  ASSERT_TRUE(update_relation(db(), r));
  EXPECT_TRUE((*get_relation(db(), kCompany, "CRED04"))->bank_accounts.empty());

  // A missing relation: its bank accounts fail the foreign key, nothing stays.
  Relation missing = relation("NOPE", "Niemand");
  missing.bank_accounts = {{"NL01", {}}};
  auto r2 = update_relation(db(), missing);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message.find("FOREIGN KEY constraint failed"), std::string::npos);
  // Without bank accounts nothing touches the foreign key: the update changes no row, still counts
  // as a success, and does not create the relation.
  missing.bank_accounts.clear();
  EXPECT_TRUE(update_relation(db(), missing));
  EXPECT_FALSE(*relation_exists(db(), kCompany, "NOPE"));
}

TEST_F(RelationsRepoTest, SearchSortAndPage) {
  ASSERT_TRUE(insert_relation(db(), relation("K2", "Jansen Installatie", "Amsterdam")));
  ASSERT_TRUE(insert_relation(db(), relation("JAN9", "Pietersen", "Zwolle")));
  // This one must stay out of the search for "jan": the letters are in its e-mail and city, but
  // not in its id or name.
  Relation by_mail = relation("K3", "De Vries", "Jannum");
  by_mail.email = "jan@devries.example";
  ASSERT_TRUE(insert_relation(db(), by_mail));

  struct Case {
    const char* name;
    std::optional<std::string> search;
    ListParams params;
    std::vector<std::string> expected;
  };
  // The list parameters are sort key, direction, page and page size. An unknown sort key falls
  // back to the id but keeps its direction, and only a lower-case "desc" reverses the order. With
  // size 3 the four ids split into DEB001, JAN9, K2 and then K3, so page 2 holds K3 alone.
  const Case cases[] = {
      {"all by id", std::nullopt, {}, {"DEB001", "JAN9", "K2", "K3"}},
      {"name or id, any case, not e-mail or city", "jan", {}, {"DEB001", "JAN9", "K2"}},
      {"empty search matches all", "", {}, {"DEB001", "JAN9", "K2", "K3"}},
      {"city", std::nullopt, {"city", {}, 1, 50}, {"K2", "K3", "DEB001", "JAN9"}},
      {"column name itself sorts by id",
       std::nullopt,
       {"street_address_city", "desc", 1, 50},
       {"K3", "K2", "JAN9", "DEB001"}},
      {"DESC is ascending", std::nullopt, {"name", "DESC", 1, 50}, {"K3", "DEB001", "K2", "JAN9"}},
      {"page 2 of 3", std::nullopt, {{}, {}, 2, 3}, {"K3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.search, c.params), c.expected) << c.name;

  auto page = search_relations(db(), kCompany, std::nullopt, {{}, {}, 2, 3});
  ASSERT_TRUE(page);
  // The total counts all matches, not the rows of this page: 4, while page 2 carries one.
  EXPECT_EQ(page->total, 4u);
  // Pages count from 1. Page 0 is refused as a validation error, not read as the first page.
  auto page0 = search_relations(db(), kCompany, std::nullopt, {{}, {}, 0, 3});
  ASSERT_FALSE(page0);
  EXPECT_EQ(page0.error().kind, DomainError::Kind::Validation);
}

TEST_F(RelationsRepoTest, SearchPageCarriesEachRelationsOwnBankAccounts) {
  for (int i = 0; i < 30; ++i) {
    Relation r = relation(fmt::format("R{:02}", i), fmt::format("Relatie {}", i));
    // The relations get 0, 1, 2, 0, 1, 2 and so on accounts, each number holding both i and k. An
    // account attached to the wrong relation, or lost beside a neighbour that has none, therefore
    // shows up.
    for (int k = 0; k < i % 3; ++k) {
      r.bank_accounts.push_back({fmt::format("NL{:02}BANK{}", i, k), std::nullopt});
    }
    ASSERT_TRUE(insert_relation(db(), r));
  }
  auto page = search_relations(db(), kCompany, "Relatie", {{}, {}, 1, 100});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 30u);
  for (const Relation& r : page->items) {
    auto alone = get_relation(db(), kCompany, r.id);
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ(r.bank_accounts, (*alone)->bank_accounts) << r.id;
  }
  // The default order is by id, and the ids are padded to two digits, so index 2 is R02; 2 % 3
  // gives it two accounts.
  EXPECT_EQ(page->items[2].bank_accounts,
            (std::vector<BankAccount>{{"NL02BANK0", {}}, {"NL02BANK1", {}}}));
}

TEST_F(RelationsRepoTest, DeleteGuard) {
  ASSERT_TRUE(journal::create_transaction(
      db(), booking("BANK", "2024-04-02", "Betaling Jansen",
                    {{"1100", "1210.00", DebitCredit::Debit},
                     {"1300", "1210.00", DebitCredit::Credit, "DEB001"}})));
  // The refusal must name the relation and the number of lines that use it, and leave the relation
  // in place.
  auto refused = delete_relation(db(), kCompany, "DEB001");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Validation error: Cannot delete relation 'DEB001': 2 transaction lines reference it");
  EXPECT_TRUE(*relation_exists(db(), kCompany, "DEB001"));

  Relation unused = relation("CRED05", "Ongebruikt");
  unused.bank_accounts = {{"NL05", {}}};
  ASSERT_TRUE(insert_relation(db(), unused));
  // No transaction line uses CRED05, so it may go, and its bank account and this external mapping
  // must go with it.
  exec(
      "INSERT INTO relation_external_mappings (id, company_id, relation_id, source, external_id, "
      "last_synced_at) VALUES ('m1', 'default', 'CRED05', 'hubspot', '42', '2024-01-01')");
  ASSERT_TRUE(delete_relation(db(), kCompany, "CRED05"));
  EXPECT_FALSE(*relation_exists(db(), kCompany, "CRED05"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts WHERE relation_id = 'CRED05'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings WHERE relation_id = 'CRED05'"),
            0);
  // Deleting an id that does not exist succeeds, so a repeated delete is no error.
  EXPECT_TRUE(delete_relation(db(), kCompany, "unknown"));
}

}  // namespace
}  // namespace tallvane::storage
