// Chart-of-accounts templates: the template reader and writer, load_templates
// over the built-in set and a local folder, the ten built-in templates as
// listed, and the catalogue and apply routes through the real server.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "api/routes/coa_templates/coa_templates_routes.hpp"
#include "api/routes/coa_templates/template_format.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "storage/seed_permissions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using coa::Template;

const char* kMinimal = R"({"schema_version":"1.0","id":"mini","name":{"nl":"Mini"},
  "description":{"nl":"Klein"},"country":"NL","accounts":[],"journals":[]})";

std::string mini(const std::string& id, const std::string& extra = "") {
  return R"({"schema_version":"1.0","id":")" + id +
         R"(","name":{"nl":"N"},"description":{"nl":"D"},"country":"NL",)" + extra +
         R"("accounts":[{"id":"10000","description":{"nl":"Kas"},"account_type":"Balance"}],)"
         R"("journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}]})";
}

std::string write_back(std::string_view text) {
  auto t = coa::read_template(text);
  if (!t) return "error: " + t.error().located_message();
  json j = *t;
  return j.dump();
}

TEST(TemplateFormat, ReadsAndWritesBackInDeclarationOrder) {
  EXPECT_EQ(write_back(kMinimal),
            R"({"schema_version":"1.0","id":"mini","name":{"nl":"Mini"},)"
            R"("description":{"nl":"Klein"},"country":"NL","branches":[],"accounts":[],)"
            R"("journals":[],"default_widgets":[]})");
  // Nulls and unknown members drop out; members come back in order.
  EXPECT_EQ(
      write_back(
          R"({"$schema":"x","extends":null,"icon":"","journals":[],"accounts":[{"rgs_code":null,
        "category":"Kas","id":"1","x":1,"description":{"nl":"","en":null,"fr":"F"},"account_type":"Raar"}],
        "country":"NL","description":{"nl":"D"},"name":{"nl":"N"},"id":"t","schema_version":"1.0",
        "tax_year_min":-5})"),
      R"({"schema_version":"1.0","id":"t","name":{"nl":"N"},"description":{"nl":"D"},"icon":"",)"
      R"("country":"NL","tax_year_min":-5,"branches":[],"accounts":[{"id":"1","description":)"
      R"({"nl":"","fr":"F"},"account_type":"Raar","category":"Kas"}],"journals":[],)"
      R"("default_widgets":[]})");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {mini("t", R"("branches":null,)"), "invalid type: null, expected a sequence"},
      {mini("t", R"("tax_year_min":2024.0,)"), "invalid type: floating point"},
      {mini("t", R"("tax_year_min":3000000000,)"), "invalid value: integer `3000000000`"},
      {R"({"schema_version":"1.0","id":"t","name":{"en":"N"}})", "missing field `nl`"},
      {R"({"schema_version":"1.0","id":"t","id":"u"})", "duplicate field `id`"},
      {std::string(kMinimal) + " {}", "trailing characters"},
      {R"(["1.0","t"])", "invalid length 2, expected struct Template with 12 elements"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), ""},
      {R"({"schema_version":"1.0",)", "EOF"},
  };
  for (const Case& c : cases) {
    const std::string got = write_back(c.text);
    EXPECT_TRUE(got.starts_with("error: ")) << c.text;
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
  EXPECT_EQ(write_back(std::string(kMinimal) + " \n\t"), write_back(kMinimal));
}

TEST(TemplateFormat, BuiltInSetHasTheTenTemplatesInIdOrder) {
  tallvane::testing::LogCapture log("warn");
  std::vector<std::string> ids;
  for (const Template& t : coa::load_templates(std::nullopt)) ids.push_back(t.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"algemeen", "bouw", "creatief", "detailhandel", "groothandel",
                                      "horeca", "transport", "verhuur", "zorg", "zzp-dienst"}));
  EXPECT_FALSE(log.contains("template")) << log.text();
  std::vector<std::string> files;
  for (const auto& f : coa::builtin_template_files()) files.emplace_back(f.name);
  EXPECT_EQ(files.size(), 11U);
  EXPECT_EQ(files[6], "schema.json");
}

TEST(TemplateFormat, LocalFolderReplacesAndExtends) {
  tallvane::testing::TempDir dir;
  dir.write("mijn.json", mini("algemeen"));  // replaces the built-in by id
  dir.write("extra.json", mini("Zeta"));
  dir.write("later.json", mini("nieuw"));
  dir.write("upper.JSON", mini("genegeerd"));
  dir.write("notes.txt", mini("genegeerd2"));
  dir.write("schema.json", R"({"$schema":"http://json-schema.org/draft-07/schema#"})");
  dir.write("kapot.json", R"({"schema_version": )");
  dir.write("latin1.json", "{\"id\":\"\xE9\"}");
  tallvane::testing::LogCapture log("warn");
  const auto set = coa::load_templates(dir.path());
  std::vector<std::string> ids;
  for (const Template& t : set) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "algemeen", "bouw", "creatief", "detailhandel",
                                           "groothandel", "horeca", "nieuw", "transport", "verhuur",
                                           "zorg", "zzp-dienst"}));
  EXPECT_EQ(set[1].accounts.size(), 1U);
  const std::string kapot = (dir.path() / "kapot.json").string();
  EXPECT_TRUE(log.contains("local template " + kapot + " parse error: EOF while parsing"))
      << log.text();
  EXPECT_TRUE(log.contains("local template " + (dir.path() / "schema.json").string() +
                           " parse error: missing field `schema_version`"))
      << log.text();
  EXPECT_TRUE(
      log.contains("local template " + (dir.path() / "latin1.json").string() + " read error: "))
      << log.text();
  EXPECT_FALSE(log.contains("upper.JSON"));
  // A missing folder is the built-in set, without a message.
  EXPECT_EQ(coa::load_templates(dir.path() / "nope").size(), 10U);
}

TEST(TemplateFormat, BuiltInParseErrorIsLoggedAndSkipped) {
  tallvane::testing::LogCapture log("warn");
  const std::string good = mini("goed");
  const auto set = coa::load_templates(
      {{"a.json", "{"}, {"b.txt", "x"}, {"goed.json", good}, {"schema.json", "{}"}}, std::nullopt);
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set[0].id, "goed");
  EXPECT_TRUE(log.contains("built-in template a.json parse error: EOF while parsing"))
      << log.text();
  EXPECT_FALSE(log.contains("schema.json"));
}

// What the built-in templates hold, as the chart of accounts lists them.
struct Expected {
  const char* id;
  std::size_t accounts;
  std::size_t journals;
};
constexpr Expected kTemplates[] = {
    {"algemeen", 47, 4},    {"bouw", 46, 4},       {"creatief", 40, 4},  {"detailhandel", 45, 5},
    {"groothandel", 56, 4}, {"horeca", 49, 5},     {"transport", 42, 4}, {"verhuur", 40, 4},
    {"zorg", 36, 4},        {"zzp-dienst", 39, 4},
};

struct SampleAccount {
  const char* tmpl;
  const char* id;
  const char* description;
  const char* type;
  const char* category;
  const char* vat;  // nullptr: null or absent
};
const SampleAccount kSamples[] = {
    {"algemeen", "11100", "Spaarrekening", "Balance", "Liquide middelen", nullptr},
    {"algemeen", "80001", "Omzet laag tarief", "ProfitLoss", "Omzet", "9uit"},
    {"algemeen", "44200", "Wegenbelasting / verzekering voertuig", "ProfitLoss",
     "Kosten — Voertuig", nullptr},
    {"bouw", "40100", "Onderaanneming (BTW verlegd)", "ProfitLoss", "Inkoop", "verlegd"},
    {"bouw", "13500", "Onderhanden werk / werk in uitvoering", "Balance", "Vorderingen", nullptr},
    {"creatief", "45550", "Tentoonstellingen / vakbeurzen", "ProfitLoss", "Kosten — Opleiding",
     "21in"},
    {"detailhandel", "12100", "Pin/iDEAL onderweg", "Balance", "Liquide middelen", nullptr},
    {"detailhandel", "40010", "Inkoop goederen laag tarief", "ProfitLoss", "Inkoop", "9in"},
    {"groothandel", "40060", "Inkoop import buiten EU", "ProfitLoss", "Inkoop", "0in"},
    {"groothandel", "80003", "Omzet EU (intracommunautair)", "ProfitLoss", "Omzet", "0uit"},
    {"horeca", "80020", "Omzet dranken alcohol (hoog)", "ProfitLoss", "Omzet", "21uit"},
    {"horeca", "03000", "Machines (oven, koelinstallatie)", "Balance", "Vaste activa", nullptr},
    {"transport", "44650", "Veerdiensten", "ProfitLoss", "Kosten — Voertuig", "9in"},
    {"verhuur", "80100", "Verhuur kortdurend (vakantie, max 6 mnd)", "ProfitLoss", "Omzet", "9uit"},
    {"zorg", "45700", "Beroeps\u00adregistratie (BIG / kwaliteitsregister)", "ProfitLoss",
     "Kosten — Algemeen", nullptr},
    {"zorg", "80020", "No-show / verzuim\u00adtarief", "ProfitLoss", "Omzet", nullptr},
    {"zzp-dienst", "45600", "Werkruimte thuis", "ProfitLoss", "Kosten — Huisvesting", nullptr},
    {"zzp-dienst", "99998", "Resultaat lopend jaar", "Balance", "Eigen vermogen", nullptr},
    {"zzp-dienst", "21000", "Privé-opnamen", "Balance", "Eigen vermogen", nullptr},
    {"zzp-dienst", "47100", "Accountantskosten", "ProfitLoss", "Kosten — Algemeen", "21in"},
};

TEST(BuiltInTemplates, HoldTheListedChartsOfAccounts) {
  const auto set = coa::load_templates(std::nullopt);
  ASSERT_EQ(set.size(), 10U);
  std::map<std::string, int> vat;
  int balance = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Template& t = set[i];
    EXPECT_EQ(t.id, kTemplates[i].id);
    EXPECT_EQ(t.accounts.size(), kTemplates[i].accounts) << t.id;
    EXPECT_EQ(t.journals.size(), kTemplates[i].journals) << t.id;
    EXPECT_EQ(t.schema_version, "1.0");
    EXPECT_EQ(t.country, "NL");
    EXPECT_EQ(t.tax_year_min, 2024);
    EXPECT_FALSE(t.extends);
    std::set<std::string> ids;
    for (const auto& a : t.accounts) {
      EXPECT_TRUE(ids.insert(a.id).second) << t.id << " " << a.id;
      EXPECT_TRUE(a.category) << a.id;
      EXPECT_FALSE(a.rgs_code);
      EXPECT_FALSE(a.description.en);
      if (a.account_type == "Balance") {
        ++balance;
        EXPECT_FALSE(a.default_vat_code) << t.id << " " << a.id;
      } else {
        ++vat[a.default_vat_code.value_or("null")];
      }
    }
    for (const char* shared : {"10000", "11000", "12000", "16000", "20000", "21000", "22000",
                               "99997", "99998", "47100"}) {
      EXPECT_TRUE(ids.contains(shared)) << t.id << " " << shared;
    }
    std::vector<std::string> journals;
    for (const auto& j : t.journals) journals.push_back(j.id);
    EXPECT_EQ(journals.front(), "INKOOP");
    EXPECT_EQ(journals.back(), "MEMO");
    for (const char* w : {"stats", "missing-bookings", "liquidity-forecast", "quick-actions"}) {
      EXPECT_NE(std::find(t.default_widgets.begin(), t.default_widgets.end(), w),
                t.default_widgets.end())
          << t.id << " " << w;
    }
  }
  EXPECT_EQ(balance, 205);
  EXPECT_EQ(vat, (std::map<std::string, int>{{"21in", 119},
                                             {"null", 66},
                                             {"21uit", 17},
                                             {"0uit", 10},
                                             {"9uit", 9},
                                             {"9in", 9},
                                             {"verlegd", 4},
                                             {"0in", 1}}));
  for (const SampleAccount& s : kSamples) {
    const Template* t = nullptr;
    for (const auto& c : set) {
      if (c.id == s.tmpl) t = &c;
    }
    ASSERT_TRUE(t) << s.tmpl;
    const coa::TemplateAccount* a = nullptr;
    for (const auto& c : t->accounts) {
      if (c.id == s.id) a = &c;
    }
    ASSERT_TRUE(a) << s.tmpl << " " << s.id;
    EXPECT_EQ(a->description.nl, s.description);
    EXPECT_EQ(a->account_type, s.type);
    EXPECT_EQ(a->category, s.category);
    EXPECT_EQ(a->default_vat_code, s.vat ? std::optional<std::string>(s.vat) : std::nullopt);
  }
  // The revenue order of creatief and groothandel.
  std::vector<std::string> revenue;
  for (const auto& a : set[2].accounts) {
    if (a.id.starts_with("8")) revenue.push_back(a.id);
  }
  EXPECT_EQ(revenue, (std::vector<std::string>{"80000", "80010", "80020", "80003", "80004"}));
  EXPECT_EQ(set[3].icon, "\U0001F6CD\uFE0F");
  EXPECT_EQ(set[7].icon, "\U0001F3D8\uFE0F");
  EXPECT_EQ(set[0].name.fr, "Général");
}

class CoaTemplatesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    admin_ = add_session("boss");
    robot_ = add_session("robot");
    start();
  }
  // Keys are held per company: the new company gets its built-in groups and
  // the administrator joins its Admin group.
  void admin_company(const std::string& id) {
    add_company(id);
    auto seeded = storage::seed_permissions(db());
    ASSERT_TRUE(seeded) << seeded.error().display();
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) "
        "SELECT ?1, 'boss', id FROM groups WHERE company_id = ?1 AND name = 'Admin'",
        {id});
  }
  http::ClientResponse apply(const json& body) {
    return as(admin_, "POST", "/api/v1/coa-templates/apply", body.dump());
  }
  void local(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "templates");
    std::ofstream(dir_ / "templates" / name, std::ios::binary) << text;
  }
  std::string admin_, robot_;
};

TEST_F(CoaTemplatesApiTest, AppliesEachTemplateToAFreshCompany) {
  for (const Expected& e : kTemplates) {
    const std::string company = std::string("c-") + e.id;
    admin_company(company);
    auto r = apply({{"company_id", company}, {"template_id", e.id}});
    ASSERT_EQ(r.status, 200) << e.id << " " << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["status"], "applied");
    EXPECT_EQ(j["template_id"], e.id);
    EXPECT_EQ(j["result"]["accounts_created"], e.accounts);
    EXPECT_EQ(j["result"]["accounts_skipped_existing"], 0);
    EXPECT_EQ(j["result"]["journals_created"], e.journals);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1", {company}),
              static_cast<std::int64_t>(e.accounts));
    EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = ?1", {company}),
              static_cast<std::int64_t>(e.journals));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND "
                    "(category IS NULL OR rgs_code IS NOT NULL)",
                    {company}),
              0);
  }
  for (const SampleAccount& s : kSamples) {
    auto r =
        as(admin_, "GET", std::string("/api/v1/ledger/get?company_id=c-") + s.tmpl + "&id=" + s.id);
    ASSERT_EQ(r.status, 200) << s.tmpl << " " << s.id;
    json a = json::parse(r.body);
    EXPECT_EQ(a["description"], s.description);
    EXPECT_EQ(a["account_type"], s.type);
    EXPECT_EQ(a["category"], s.category);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'c-horeca' AND id = 'KAS' "
                  "AND description = 'Kas / Kassa' AND journal_type = 'Cash'"),
            1);
}

TEST_F(CoaTemplatesApiTest, SecondApplySkipsAndSelectionLimitsAccounts) {
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '10000', 'Eigen kas', 'ProfitLoss')");
  auto first = apply({{"company_id", "acme"},
                      {"template_id", "zorg"},
                      {"selected_account_ids", {"10000", "13000", "13000", "00000"}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["result"].dump(),
            R"({"accounts_created":1,"accounts_skipped_existing":1,"journals_created":4,)"
            R"("journals_skipped_existing":0,"default_widgets":["stats","missing-bookings",)"
            R"("monthly-trend","liquidity-forecast","quick-actions"]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = "
                  "'10000' AND description = 'Eigen kas'"),
            1);
  auto none = apply(
      {{"company_id", "acme"}, {"template_id", "zorg"}, {"selected_account_ids", json::array()}});
  json r = json::parse(none.body)["result"];
  EXPECT_EQ(r["accounts_created"], 0);
  EXPECT_EQ(r["accounts_skipped_existing"], 0);
  EXPECT_EQ(r["journals_skipped_existing"], 4);
  // Without a company the template goes to company default.
  auto dflt = apply({{"template_id", "zzp-dienst"}});
  ASSERT_EQ(dflt.status, 200) << dflt.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'"), 39);
}

TEST_F(CoaTemplatesApiTest, BooksOnTheAccountsOfACompanyMadeFromATemplate) {
  auto made = as(admin_, "POST", "/api/v1/companies", R"({"id":"zzp","name":"Zelfstandig"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Booking rights in the new company come with its Admin group.
  auto seeded = storage::seed_permissions(db());
  ASSERT_TRUE(seeded) << seeded.error().display();
  exec(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
      "SELECT 'zzp', 'boss', id FROM groups WHERE company_id = 'zzp' AND name = 'Admin'");
  auto applied = apply({{"company_id", "zzp"}, {"template_id", "zzp-dienst"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Office costs paid from the bank: two accounts and a journal of the template.
  const std::string body =
      R"({"company_id":"zzp","id":0,"journal_id":"BANK","description":"Werkplek",)"
      R"("period_number":3,"fiscal_year":2025,"date":"2025-03-10","lines":[)"
      R"({"line_nr":1,"account_id":"45600","effective_date":"2025-03-10","description":"huur",)"
      R"("amount":"250.00","debit_credit":"Debit"},)"
      R"({"line_nr":2,"account_id":"11000","effective_date":"2025-03-10","description":"huur",)"
      R"("amount":"250.00","debit_credit":"Credit"}]})";
  auto booked = as(admin_, "POST", "/api/v1/journals/book?company_id=zzp&force=true", body);
  ASSERT_EQ(booked.status, 200) << booked.body;
  json b = json::parse(booked.body);
  ASSERT_EQ(b["status"], "created") << booked.body;

  auto read = as(
      admin_, "GET",
      "/api/v1/transactions/get?company_id=zzp&id=" + std::to_string(b["id"].get<std::int64_t>()));
  ASSERT_EQ(read.status, 200) << read.body;
  json t = json::parse(read.body);
  EXPECT_EQ(t["company_id"], "zzp");
  EXPECT_EQ(t["journal_id"], "BANK");
  ASSERT_EQ(t["lines"].size(), 2U);
  EXPECT_EQ(t["lines"][0]["account_id"], "45600");
  EXPECT_EQ(t["lines"][0]["amount"], "250.00");
  EXPECT_EQ(t["lines"][1]["account_id"], "11000");
  EXPECT_EQ(t["lines"][1]["debit_credit"], "Credit");
}

TEST_F(CoaTemplatesApiTest, RefusalsLeaveNothingBehind) {
  auto unknown = apply({{"company_id", "acme"}, {"template_id", "Horeca"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"error":"coa-template 'Horeca' not found","error_key":"error.not_found",)"
            R"("error_params":{"entity":"coa-template","id":"Horeca"}})");
  auto no_id = as(admin_, "POST", "/api/v1/coa-templates/apply", R"({"company_id":"acme"})");
  EXPECT_EQ(no_id.status, 422);
  EXPECT_NE(no_id.body.find("missing field `template_id`"), std::string::npos);
  // The Api group may not write ledger accounts or journals.
  auto no_key = as(robot_, "POST", "/api/v1/coa-templates/apply?company_id=acme",
                   R"({"company_id":"acme","template_id":"bouw"})");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find("error.permission_denied"), std::string::npos) << no_key.body;
  // Nobody holds a key in a company that does not exist.
  auto ghost = apply({{"company_id", "ghost"}, {"template_id", "bouw"}});
  EXPECT_EQ(ghost.status, 400);
  EXPECT_NE(ghost.body.find("error.permission_denied"), std::string::npos) << ghost.body;
  // A journal type the column refuses undoes the whole apply.
  local("kas.json",
        R"({"schema_version":"1.0","id":"kas","name":{"nl":"K"},"description":{"nl":"K"},
    "country":"NL","accounts":[{"id":"10000","description":{"nl":"Kas"},"account_type":"Balance"}],
    "journals":[{"id":"MEMO","description":"M","journal_type":"Memorial"},
                {"id":"KAS","description":"Kas","journal_type":"Kas"}]})");
  auto bad = apply({{"company_id", "acme"}, {"template_id", "kas"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("error.check_constraint"), std::string::npos) << bad.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id IN ('acme', 'ghost')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id IN ('acme', 'ghost')"), 0);
}

TEST_F(CoaTemplatesApiTest, CatalogueListsReadsAndTakesLocalFiles) {
  auto list = as(admin_, "GET", "/api/v1/coa-templates");
  ASSERT_EQ(list.status, 200) << list.body;
  json items = json::parse(list.body)["items"];
  ASSERT_EQ(items.size(), 10U);
  EXPECT_EQ(items[0].dump(),
            R"({"id":"algemeen","name":{"nl":"Algemeen","en":"General","de":"Allgemein",)"
            R"("fr":"Général"},"description":{"nl":"Generiek MKB-rekeningschema. Goed startpunt )"
            R"(als geen branche-template precies past — kies een specifiekere template als die )"
            R"(bestaat.","en":"Generic SME chart of accounts. Good starting point when no )"
            R"(industry template fits — pick a more specific template if available."},)"
            R"("icon":"📦","country":"NL","tax_year_min":2024,"branches":["algemeen","overig",)"
            R"("general"],"account_count":47,"journal_count":4})");
  EXPECT_EQ(items[9]["id"], "zzp-dienst");

  struct Case {
    const char* query;
    std::size_t count;
  } cases[] = {{"country=nl", 10}, {"country=NL", 10}, {"country=NLD", 0}, {"country=", 0}};
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", std::string("/api/v1/coa-templates?") + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["items"].size(), c.count) << c.query;
  }
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates?country=a&country=b").status, 400);

  auto one = as(admin_, "GET", "/api/v1/coa-templates/horeca");
  ASSERT_EQ(one.status, 200);
  json h = json::parse(one.body);
  EXPECT_FALSE(h.contains("extends"));
  EXPECT_EQ(h["accounts"].size(), 49U);
  EXPECT_EQ(h["accounts"][0].dump(),
            R"({"id":"02000","description":{"nl":"Inventaris keuken en zaak"},)"
            R"("account_type":"Balance","category":"Vaste activa"})");
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates/Horeca").status, 404);
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates/apply").status, 405);

  // A file in the local folder counts from the next request on.
  local("eigen.json", mini("eigen"));
  local("horeca.json", mini("horeca", R"("icon":null,)"));
  json now = json::parse(as(admin_, "GET", "/api/v1/coa-templates").body)["items"];
  ASSERT_EQ(now.size(), 11U);
  EXPECT_EQ(now[1]["id"], "bouw");
  EXPECT_EQ(now[4]["id"], "eigen");
  EXPECT_EQ(now[6]["id"], "horeca");
  EXPECT_EQ(now[6]["account_count"], 1);
  EXPECT_TRUE(now[6]["icon"].is_null());
  EXPECT_TRUE(now[6]["tax_year_min"].is_null());
  auto applied = apply({{"company_id", "acme"}, {"template_id", "eigen"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
