// The companies dashboard of an accountant with three clients while one of
// them is written by a long write: held between the slices of an audit-file
// import, and then standing stopped for an administrator. The dashboard
// answers 200 all along, with the figures of the two other clients as they
// are and the third listed without figures, its write named (kind, state,
// start); the third's own bookings list stays refused.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "long_write_refusal.hpp"
#include "sales_audit_file.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

using DashJson = nlohmann::ordered_json;

constexpr int kImported = 40;

class DashboardBesideLongWriteTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture's two clients and the installation's own company.
    for (const char* c : {"acme", "beta", "default"}) {
      exec(
          "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, '1300', 'Debiteuren', 'Balance'), (?1, '8000', 'Omzet', 'ProfitLoss')",
          {std::string(c)});
      exec(
          "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
          "VALUES (?1, 'VK', 'Verkoop', 'Sales')",
          {std::string(c)});
    }
    add_user("accountant", {{"acme", "Admin"}, {"beta", "Admin"}, {"default", "Admin"}},
             {"acme", "beta", "default"});
    accountant_ = add_session("accountant");
    start();
    // One sale in each client; two in default, so the figures tell them apart.
    book("acme");
    book("beta");
    book("default");
    book("default");
  }

  void book(const std::string& company) {
    auto booked = as(accountant_, "POST", "/api/v1/journals/book?force=true&company_id=" + company,
                     one_sale_json(company, "Verkoop"));
    ASSERT_EQ(booked.status, 200) << booked.body;
  }

  // The dashboard's items by company id; empty when it did not answer 200.
  std::map<std::string, DashJson> dashboard(const std::string& named_company,
                                            http::ClientResponse* raw = nullptr) {
    auto r = as(accountant_, "GET", "/api/v1/companies/dashboard?company_id=" + named_company);
    if (raw != nullptr) *raw = r;
    std::map<std::string, DashJson> out;
    if (r.status != 200) return out;
    const DashJson j = DashJson::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["items"].is_array()) return out;
    for (const DashJson& item : j["items"]) out[item.value("id", "")] = item;
    return out;
  }

  // The two other clients show their figures as they are; acme is named
  // with its write in `state` and shows none.
  static void expect_acme_held(const std::map<std::string, DashJson>& items,
                               const std::string& state, const std::string& when) {
    ASSERT_EQ(items.size(), 3U) << when;
    const DashJson& acme = items.at("acme");
    EXPECT_TRUE(acme["review"].is_null()) << when << ": " << acme.dump();
    EXPECT_TRUE(acme["minutes_this_month"].is_null()) << when << ": " << acme.dump();
    ASSERT_TRUE(acme["long_write"].is_object()) << when << ": " << acme.dump();
    EXPECT_FALSE(acme["long_write"].value("kind", "").empty()) << when;
    EXPECT_EQ(acme["long_write"].value("state", ""), state) << when;
    EXPECT_EQ(acme["long_write"].value("started_at", "").size(), 19U) << when;
    EXPECT_EQ(acme.value("name", ""), "acme") << when;
    for (const auto& [id, total] : std::map<std::string, int>{{"beta", 1}, {"default", 2}}) {
      const DashJson& item = items.at(id);
      EXPECT_FALSE(item.contains("long_write")) << when << ": " << item.dump();
      ASSERT_TRUE(item["review"].is_object()) << when << ": " << item.dump();
      EXPECT_EQ(item["review"].value("total", -1), total) << when << ": " << item.dump();
      EXPECT_EQ(item.value("minutes_this_month", -1), 0) << when << ": " << item.dump();
    }
  }

  std::string accountant_;
};

TEST_F(DashboardBesideLongWriteTest, TheOtherClientsFiguresStayWhileOneIsWrittenOrStopped) {
  ASSERT_EQ(dashboard("beta").at("acme")["review"].value("total", -1), 1);

  // Held part way through an import into acme: the dashboard, whichever
  // company the request names, lists acme by its write.
  std::map<std::string, std::map<std::string, DashJson>> during;
  http::ClientResponse acme_read;
  http::ClientResponse imported;
  {
    const tallvane::testing::SliceScope slices([&] {
      if (!during.empty()) return;
      if (count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'") < 1 + kImported / 4)
        return;
      for (const char* named : {"acme", "beta"}) during[named] = dashboard(named);
      acme_read = as(accountant_, "GET", "/api/v1/transactions?company_id=acme");
    });
    imported = send_sales_import_into_acme(port_, session_headers(accountant_), kImported);
  }
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_FALSE(during.empty()) << "the import was never held part way";
  for (const auto& [named, items] : during) expect_acme_held(items, "running", "running, " + named);
  EXPECT_TRUE(refused_by_long_write(acme_read, "acme")) << acme_read.status << " " << acme_read.body;

  // After the import acme's figures are whole again.
  const auto after = dashboard("acme");
  ASSERT_EQ(after.size(), 3U);
  EXPECT_EQ(after.at("acme")["review"].value("total", -1), 1 + kImported);
  EXPECT_FALSE(after.at("acme").contains("long_write"));

  // A write of acme that stands stopped, waiting for an administrator.
  exec(
      "INSERT INTO long_writes (id, company, kind, stopped) VALUES ('lw-stopped', 'acme', "
      "'csv_import_relations', 'row [\"x\"] of relations changed since the long write left it')");
  // What it wrote and could not set back: a booking of acme.
  exec(
      "INSERT INTO long_write_undo (write_id, table_name, column_name, row_key) "
      "SELECT 'lw-stopped', 'transactions', NULL, max(rowid) FROM transactions "
      "WHERE company_id = 'acme'");
  for (const char* named : {"acme", "beta"}) {
    http::ClientResponse raw;
    const auto items = dashboard(named, &raw);
    ASSERT_EQ(raw.status, 200) << raw.body;
    expect_acme_held(items, "stopped", std::string("stopped, ") + named);
    EXPECT_EQ(items.at("acme")["long_write"].value("kind", ""), "csv_import_relations");
  }
  const auto stopped_read = as(accountant_, "GET", "/api/v1/transactions?company_id=acme");
  EXPECT_TRUE(refused_by_stopped_long_write(stopped_read, "acme"))
      << stopped_read.status << " " << stopped_read.body.substr(0, 300);
}

}  // namespace
}  // namespace tallvane::api::testing
