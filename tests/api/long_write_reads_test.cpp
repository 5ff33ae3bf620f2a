// Reads of a company while an audit-file import into it is held between its
// slices: every GET route of the router, walked before, during and after
// the import, answers either the coded 503 naming the company or figures
// (totals, balances, revenue, results, counts, list sizes) that are those of
// before or those of after; the VAT return's status, the year-end status
// and the recap are refused; reads that show nothing of the import (the
// caller, the company list, a setting) still answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "isolation_examples.hpp"
#include "long_write_refusal.hpp"
#include "sales_audit_file.hpp"
#include "support/dutch_books.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

using ReadsJson = nlohmann::ordered_json;

constexpr int kImportedBookings = 60;

bool names_a_figure(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"total", "balance", "revenue", "result", "count", "amount", "sum",
                           "debit", "credit", "booking", "profit", "turnover", "saldo", "omzet",
                           "vat", "lines", "transactions"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_number_text(const std::string& text) {
  if (text.empty() || text.size() > 40) return false;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      ++digits;
    } else if (!((c == '-' && i == 0) || c == '.')) {
      return false;
    }
  }
  return digits > 0;
}

// The figures of an answer: every number (or number as text) under a key
// that names a figure, and the size of every list, by where they stand.
using Figures = std::map<std::string, std::string>;

void collect_figures(const ReadsJson& j, const std::string& at, bool figure, Figures& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      collect_figures(it.value(), at + "/" + it.key(), figure || names_a_figure(it.key()), out);
    }
  } else if (j.is_array()) {
    out[at + "#size"] = std::to_string(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      collect_figures(j[i], at + "/" + std::to_string(i), figure, out);
    }
  } else if (figure && j.is_number()) {
    out[at] = j.dump();
  } else if (figure && j.is_string() && is_number_text(j.get<std::string>())) {
    out[at] = j.get<std::string>();
  }
}

// Where an answer lists a company without its figures, naming the long
// write that holds it (a read of several companies): those figures are
// neither before nor after, they are left out.
void collect_withheld(const ReadsJson& j, const std::string& at, std::vector<std::string>& out) {
  if (j.is_object()) {
    if (j.contains("long_write") && j["long_write"].is_object()) out.push_back(at + "/");
    for (auto it = j.begin(); it != j.end(); ++it) {
      collect_withheld(it.value(), at + "/" + it.key(), out);
    }
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      collect_withheld(j[i], at + "/" + std::to_string(i), out);
    }
  }
}

Figures without(Figures figures, const std::vector<std::string>& withheld) {
  std::erase_if(figures, [&](const auto& entry) {
    return std::any_of(withheld.begin(), withheld.end(),
                       [&](const std::string& at) { return entry.first.starts_with(at); });
  });
  return figures;
}

struct Answer {
  int status = 0;
  Figures figures;
  bool refused = false;
  std::string body;
  std::vector<std::string> withheld;
};

class LongWriteReadsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("acme-boss", {{"acme", "Admin"}}, {"acme"});
    boss_ = add_session("acme-boss");
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', '1300', 'Debiteuren', 'Balance'), "
        "('acme', '8000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'VK', 'Verkoop', 'Sales')");
    // No answer may leave the machine.
    for (const char* key : {"kvk_api_url", "update_check_url", "pavro_service_url"}) {
      put_setting("default", key, "http://127.0.0.1:9/lezen");
    }
    before_start();
    if (HasFatalFailure()) return;
    start();
    // One sale before the import: figures of before that are not all zero.
    auto booked = as(boss_, "POST", "/api/v1/journals/book?force=true&company_id=acme",
                     one_sale_json("acme", "Eerste verkoop"));
    ASSERT_EQ(booked.status, 200) << booked.body;
    const ReadsJson answer = ReadsJson::parse(booked.body, nullptr, false);
    values_ = {{"qc", "acme"},  {"A", "acme"},     {"acc", "8000"},
               {"journal", "VK"}, {"user", "acme-boss"}, {"setting", "company_name"}};
    if (answer.is_object() && answer.contains("id") && answer["id"].is_number()) {
      values_["tx"] = std::to_string(answer["id"].get<std::int64_t>());
    }
  }

  virtual void before_start() {}

  // Sends the audit-file import of `bookings` sales into acme, its slices
  // committed one by one and `held` run between them.
  http::ClientResponse import_into_acme(int bookings, std::function<void()> held) {
    const tallvane::testing::SliceScope slices(std::move(held));
    http::ClientResponse response =
        send_sales_import_into_acme(port_, session_headers(boss_), bookings);
    EXPECT_NE(response.status, 0) << "the import was not answered";
    return response;
  }

  // The router's GET routes, each with its example request of the isolation
  // table (every route has one), the company's own records filled in.
  std::vector<std::pair<std::string, std::string>> get_routes() {
    core::ManualClock clock;
    AppState state = make_app_state(nullptr, false, clock);
    const auto listed =
        build_api_router(std::move(state), api_modules(), parse_cors_origins(std::nullopt))
            .route_list();
    std::map<std::string, std::string> targets;
    for (const IsolationExample& e : isolation_examples()) {
      if (e.method == "GET") targets[e.route] = e.target;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [method, path] : listed) {
      if (method != "GET") continue;
      auto it = targets.find(path);
      EXPECT_NE(it, targets.end()) << "no example request of GET " << path;
      if (it == targets.end()) continue;
      std::string target = fill_isolation_placeholders(it->second, values_);
      // A record this company does not have: the route answers it is not found.
      for (std::size_t at = target.find('@'); at != std::string::npos; at = target.find('@')) {
        const std::size_t end = target.find('@', at + 1);
        if (end == std::string::npos) break;
        target.replace(at, end - at + 1, "0");
      }
      out.emplace_back(path, std::move(target));
    }
    return out;
  }

  std::map<std::string, Answer> walk(const std::vector<std::pair<std::string, std::string>>& routes) {
    std::map<std::string, Answer> out;
    for (const auto& [route, target] : routes) {
      auto r = as(boss_, "GET", target);
      Answer a;
      a.status = r.status;
      a.refused = refused_by_long_write(r, "acme");
      a.body = r.body.substr(0, 400);
      if (r.status == 200) {
        const ReadsJson j = ReadsJson::parse(r.body, nullptr, false);
        if (!j.is_discarded()) {
          collect_figures(j, "", false, a.figures);
          collect_withheld(j, "", a.withheld);
        }
      }
      out[route] = std::move(a);
    }
    return out;
  }

  std::string boss_;
  std::map<std::string, std::string> values_;
};

TEST_F(LongWriteReadsTest, EveryGetRouteShowsTheFiguresOfBeforeOrAfterAnAuditFileImportOrIsRefused) {
  const auto routes = get_routes();
  ASSERT_GT(routes.size(), 100U);
  const auto before = walk(routes);

  std::map<std::string, Answer> during;
  std::int64_t imported_then = -1;
  http::ClientResponse imported;
  {
    const tallvane::testing::SliceScope slices([&] {
      if (!during.empty()) return;
      // Held where part of the bookings are in.
      imported_then = count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
      if (imported_then < 1 + kImportedBookings / 4) return;
      during = walk(routes);
    });
    imported = send_sales_import_into_acme(port_, session_headers(boss_), kImportedBookings);
    ASSERT_NE(imported.status, 0) << "the import was not answered";
  }
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_FALSE(during.empty()) << "the import was never held part way";
  ASSERT_LT(imported_then, 1 + kImportedBookings) << "held after its last booking";
  ASSERT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"),
            1 + kImportedBookings);
  const auto after = walk(routes);
  // A route whose figures move with no write at all (the server's own
  // counters) says nothing of the import.
  const auto again = walk(routes);

  int checked = 0;
  for (const auto& [route, seen] : during) {
    const Answer& was = before.at(route);
    const Answer& is = after.at(route);
    const Answer& steady = again.at(route);
    if (seen.status == 503) {
      EXPECT_TRUE(seen.refused) << route << " answered 503 otherwise: " << seen.body;
      continue;
    }
    if (seen.status != 200 || is.status != 200 || steady.figures != is.figures) continue;
    ++checked;
    const Figures shown = without(seen.figures, seen.withheld);
    EXPECT_TRUE(shown == without(was.figures, seen.withheld) ||
                shown == without(is.figures, seen.withheld))
        << "GET " << route << " showed figures of neither before nor after the import: "
        << seen.body;
  }
  EXPECT_GT(checked, 20);

  // The screens that showed the import growing read its bookings: refused.
  for (const char* route : {"/api/v1/kor/status", "/api/v1/yearend/status", "/api/v1/recap",
                            "/api/v1/transactions", "/api/v1/reports/trial-balance"}) {
    ASSERT_TRUE(during.contains(route)) << route;
    EXPECT_TRUE(during.at(route).refused) << route << ": " << during.at(route).body;
  }
  // What shows nothing of it still answers.
  for (const char* route : {"/api/v1/auth/me", "/api/v1/companies", "/api/v1/settings/get",
                            "/api/v1/companies/dashboard"}) {
    ASSERT_TRUE(during.contains(route)) << route;
    EXPECT_EQ(during.at(route).status, 200) << route << ": " << during.at(route).body;
  }
}

// Reads judged by every company whose rows they read, whatever their method
// when they write nothing, and an installation's write by its own tables.
class LongWriteReadsOfWhatIsReadTest : public LongWriteReadsTest {
 protected:
  void before_start() override {
    add_company("beta");
    add_user("both-boss", {{"acme", "Admin"}, {"beta", "Admin"}}, {"acme", "beta"});
    add_user("beta-boss", {{"beta", "Admin"}}, {"beta"});
    both_ = add_session("both-boss");
    beta_ = add_session("beta-boss");
    admin_ = tallvane::testing::add_admin_session(db());
  }

  std::string both_;
  std::string beta_;
  std::string admin_;
};

// The dashboard reads the review counts of every company it shows: while
// acme is imported, the dashboard of a user who sees acme lists acme without
// figures, naming its write, and beta with its own, whichever company his
// request names; one who does not see acme does not see it named either. A
// bulk edit's preview of acme, a POST that writes nothing, is refused as a
// read is; beta's is answered.
TEST_F(LongWriteReadsOfWhatIsReadTest, TheDashboardAndAPreviewMeetTheImportOfEachCompanyTheyRead) {
  const std::string preview_acme = R"({"company_id":"acme","filter":{"account_id":"8000"},)"
                                   R"("action":{"type":"move_account","new_account_id":"1300"}})";
  const std::string preview_beta = R"({"company_id":"beta","filter":{"account_id":"8000"},)"
                                   R"("action":{"type":"move_account","new_account_id":"1300"}})";
  const std::string dashboard = "/api/v1/companies/dashboard?company_id=beta";
  ASSERT_EQ(as(both_, "GET", dashboard).status, 200);
  ASSERT_EQ(as(boss_, "POST", "/api/v1/bulk-edit/preview?company_id=acme", preview_acme).status,
            200);

  std::map<std::string, http::ClientResponse> during;
  const auto imported = import_into_acme(kImportedBookings, [&] {
    if (!during.empty()) return;
    if (count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'") <
        1 + kImportedBookings / 4) {
      return;
    }
    during["dashboard of acme and beta"] = as(both_, "GET", dashboard);
    during["dashboard of beta"] = as(beta_, "GET", dashboard);
    during["preview of acme"] =
        as(boss_, "POST", "/api/v1/bulk-edit/preview?company_id=acme", preview_acme);
    during["preview of beta"] =
        as(beta_, "POST", "/api/v1/bulk-edit/preview?company_id=beta", preview_beta);
  });
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_FALSE(during.empty()) << "the import was never held part way";

  EXPECT_TRUE(refused_by_long_write(during.at("preview of acme"), "acme"))
      << during.at("preview of acme").status << " " << during.at("preview of acme").body;
  for (const char* answered : {"dashboard of acme and beta", "dashboard of beta",
                               "preview of beta"}) {
    EXPECT_EQ(during.at(answered).status, 200) << answered << ": " << during.at(answered).body;
  }
  const ReadsJson both = ReadsJson::parse(during.at("dashboard of acme and beta").body, nullptr,
                                          false);
  ASSERT_TRUE(both.is_object() && both["items"].is_array()) << both.dump();
  std::map<std::string, ReadsJson> items;
  for (const ReadsJson& item : both["items"]) items[item.value("id", "")] = item;
  ASSERT_TRUE(items.contains("acme") && items.contains("beta")) << both.dump();
  EXPECT_TRUE(items["acme"]["review"].is_null()) << both.dump();
  EXPECT_EQ(items["acme"]["long_write"].value("state", ""), "running") << both.dump();
  EXPECT_TRUE(items["beta"]["review"].is_object()) << both.dump();
  EXPECT_FALSE(items["beta"].contains("long_write")) << both.dump();
  EXPECT_EQ(during.at("dashboard of beta").body.find("acme"), std::string::npos)
      << during.at("dashboard of beta").body;
  // After the import both answer again.
  EXPECT_EQ(as(both_, "GET", dashboard).status, 200);
  EXPECT_EQ(as(boss_, "POST", "/api/v1/bulk-edit/preview?company_id=acme", preview_acme).status,
            200);
}

// An exchange-rate import writes the installation's rates only: reads of a
// company's bookings list and trial balance, which read no rate, running
// all through it (across its start and its end) and between its slices, are
// all answered.
TEST_F(LongWriteReadsOfWhatIsReadTest, AnExchangeRateImportRefusesNoReadOfACompanysBookings) {
  std::string rates = "datum;van;naar;koers\n";
  for (int n = 0; n < 1500; ++n) {
    rates += "20" + std::to_string(10 + n / 300) + "-" + (n / 25 % 12 < 9 ? "0" : "") +
             std::to_string(n / 25 % 12 + 1) + "-" + (n % 25 < 9 ? "0" : "") +
             std::to_string(n % 25 + 1) + ";USD;EUR;1," + std::to_string(n) + "\n";
  }
  const std::vector<std::string> reads = {"/api/v1/transactions?company_id=acme",
                                          "/api/v1/reports/trial-balance?company_id=acme"
                                          "&fiscal_year=2025"};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> refused;
  const auto read = [&](const std::string& target) {
    const auto r = as(boss_, "GET", target);
    if (r.status == 200) {
      ++answered;
      return;
    }
    const std::lock_guard lock(mu);
    refused.push_back(target + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 5000 && !done.load(); ++i) read(reads[(i + t) % 2]);
    });
  }
  int slice = 0;
  http::ClientResponse imported;
  {
    const tallvane::testing::SliceScope slices([&] {
      if (slice++ % 50 == 0) {
        for (const std::string& target : reads) read(target);
      }
    });
    http::ClientRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/imports/csv/exchange-rates";
    request.headers = session_headers(admin_);
    request.body = http::MultipartBody{{{"file", rates, "koersen.csv", "text/csv"}}};
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(3);
    auto response = http::Client(std::move(options)).send(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    imported = *response;
  }
  // A few more reads after its end, then the readers stop.
  for (const std::string& target : reads) read(target);
  done = true;
  for (std::thread& reader : readers) reader.join();
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_GT(slice, 2) << "the import was not sliced";
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD' AND "
                  "to_currency = 'EUR' AND date >= '2010-01-01'"),
            1500);
  EXPECT_GT(answered.load(), 4);
  EXPECT_TRUE(refused.empty()) << refused.size() << " reads refused, the first: "
                               << (refused.empty() ? std::string() : refused.front());
}

}  // namespace
}  // namespace tallvane::api::testing
