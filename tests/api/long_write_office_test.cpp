// An office working beside a long write of its company, through the real
// server: a second client of the company books during a bulk move of
// 100,000 lines and a third books in another company; long writes in two
// companies at once; a trial balance during a bulk move. Every write of the
// company is stored after the long write or refused with the coded 503 that
// names its own company (never a 409 or a 500); the other company goes on;
// a report never shows half of a move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "long_write_refusal.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
#include "support/booking_body.hpp"
#include "support/dutch_books.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Runs `observer` between the slices of a long write, the slices kept to the
// server's own budget; put back when the scope ends.
class SliceObserverScope {
 public:
  explicit SliceObserverScope(std::function<void()> observer) {
    storage::set_write_slice_observer(std::move(observer));
  }
  ~SliceObserverScope() { storage::set_write_slice_observer(nullptr); }
  SliceObserverScope(const SliceObserverScope&) = delete;
  SliceObserverScope& operator=(const SliceObserverScope&) = delete;
};

class LongWriteOfficeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}},
             {"default", "acme", "beta"});
    boss_ = add_session("boss");
    clerk_ = add_session("boss");
    add_user("anna", {{"acme", "Admin"}}, {"acme"});
    anna_ = add_session("anna");
    for (const char* company : {"acme", "beta"}) cash_and_memorial(company);
  }

  // The accounts and the journal a booking of book() needs.
  void cash_and_memorial(const std::string& company, bool with_revenue = true) {
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES (?1, '1000', 'Kas', 'Balance')",
        {company});
    if (with_revenue) {
      exec(
          "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, '8000', 'Omzet', 'ProfitLoss')",
          {company});
    }
    exec(
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES (?1, 'MEMO', 'Memoriaal', 'Memorial')",
        {company});
  }

  // A two-line booking of `amount` in `company` on 2024-05-04.
  http::ClientResponse book(const std::string& token, const std::string& company,
                            const std::string& amount) {
    auto line = [&](int nr, const char* account, const char* side) {
      return json{{"line_nr", nr},
                  {"account_id", account},
                  {"effective_date", "2024-05-04"},
                  {"description", "Kas"},
                  {"amount", amount},
                  {"debit_credit", side}};
    };
    const json booking = {{"company_id", company},
                          {"id", 0},
                          {"journal_id", "MEMO"},
                          {"description", "Kasverkoop " + amount},
                          {"period_number", 5},
                          {"fiscal_year", 2024},
                          {"date", "2024-05-04"},
                          {"lines", {line(1, "1000", "Debit"), line(2, "8000", "Credit")}}};
    return as(token, "POST", "/api/v1/journals/book?force=true&company_id=" + company,
              booking.dump());
  }

  bool stored_whole(const std::string& company, const http::ClientResponse& r,
                    const std::string& amount) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("id")) return false;
    const std::int64_t id = body["id"];
    return count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                 "transaction_id = ?2 AND amount = ?3",
                 {company, id, amount}) == 2;
  }

  // `lines` lines of 1.00 on 8010 (and as many on 1300 against them) in one
  // booking of default's 2024, beside a year of bookings. The lines carry
  // their booking's date already, so no trigger has to rewrite each one.
  void lines_on_8010(std::int64_t lines) {
    tallvane::testing::book_a_dutch_year(db(), "default");
    cash_and_memorial("default", false);
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('default', 900, 'VERK', 'Kassa juni', 6, 2024, "
        "'2024-06-15')");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, booking_date) "
        "SELECT 'default', 900, 2 * i - 1, '1300', '2024-06-15', 'Bon ' || i, '1.00', 'Debit', "
        "'2024-06-15' FROM n UNION ALL "
        "SELECT 'default', 900, 2 * i, '8010', '2024-06-15', 'Bon ' || i, '1.00', 'Credit', "
        "'2024-06-15' FROM n",
        {lines});
  }

  http::ClientResponse move_8010(const std::string& token) {
    return as(token, "POST", "/api/v1/bulk-edit/apply?company_id=default",
              R"({"filter":{"account_id":"8010","fiscal_year":2024},)"
              R"("action":{"type":"move_account","new_account_id":"8000"}})");
  }

  // The balances of 8000 and 8010 in a trial balance answer.
  static std::map<std::string, std::string> revenue_balances(const http::ClientResponse& r) {
    std::map<std::string, std::string> out;
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return out;
    for (const json& line : body.value("lines", json::array())) {
      const std::string account = line.value("account_id", "");
      if (account == "8000" || account == "8010") out[account] = line.value("balance", "");
    }
    return out;
  }

  http::ClientResponse trial_balance(const std::string& token, const std::string& company) {
    return as(token, "GET",
              "/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-12-31&company_id=" +
                  company);
  }

  // `content` posted as the one file of a multipart upload.
  http::ClientResponse post_upload(const std::string& token, const std::string& target,
                                   const std::string& name, std::string content) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(token);
    request.body = http::MultipartBody{{{"file", std::move(content), name, std::nullopt}}};
    // A long write of 50,000 rows takes a while under the sanitizers.
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(5);
    auto r = http::Client(options).send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }

  // A statement of `entries` payments of default's bank.
  static std::string statement(int entries, int from = 0) {
    std::string csv = "date,amount,description,name,iban\n";
    for (int i = from; i < from + entries; ++i) {
      csv += "2024-03-" + std::to_string(10 + i % 18) + "," + std::to_string(1 + i % 900) +
             ".00,betaling " + std::to_string(i) + "\n";
    }
    return csv;
  }

  // `count` relations R<from>.. for the CSV import.
  static std::string relations(int count, int from = 0) {
    std::string csv = "id;naam\n";
    for (int i = from; i < from + count; ++i) {
      csv += "IMP" + std::to_string(100000 + i) + ";Relatie " + std::to_string(i) + "\n";
    }
    return csv;
  }

  std::string boss_;
  std::string clerk_;
  std::string anna_;
};

// The mover moves 100,000 lines, held after its first slice: meanwhile a
// second client of the company books (each answered 200 after waiting and
// stored, or refused naming its own company; the one answered during the
// hold refused) and a third client books in acme, answered while the move
// still runs.
TEST_F(LongWriteOfficeTest, ASecondClientWaitsForABulkMoveOfAHundredThousandLinesAndAThirdGoesOn) {
  constexpr std::int64_t kLines = 100000;
  lines_on_8010(kLines);
  // The year's own bookings have a few lines on 8010 too.
  const std::int64_t on_8010 =
      count("SELECT COUNT(*) FROM transaction_lines l JOIN transactions t ON t.company_id = "
            "l.company_id AND t.id = l.transaction_id WHERE l.company_id = 'default' AND "
            "l.account_id = '8010' AND t.fiscal_year = 2024");
  ASSERT_GE(on_8010, kLines);
  start();

  std::atomic<bool> moving{true};
  std::atomic<bool> held{false};
  bool registered = false;
  std::mutex mu;
  std::condition_variable answered;
  bool first_answered = false;
  std::vector<std::pair<std::string, http::ClientResponse>> second;
  std::thread same_company;
  std::vector<std::pair<std::string, http::ClientResponse>> third;
  int third_while_moving = 0;
  http::ClientResponse moved;
  {
    // The slices keep the server's budget; the first one's end holds the
    // move until the second client's first booking has been answered.
    const SliceObserverScope scope([&] {
      if (held.exchange(true)) return;
      registered = storage::running_long_write_of("default").has_value();
      same_company = std::thread([&] {
        for (int i = 0; i < 20 && (moving || second.empty()); ++i) {
          const std::string amount = std::to_string(100 + i) + ".00";
          second.emplace_back(amount, book(clerk_, "default", amount));
          if (i > 0) continue;
          {
            const std::lock_guard lock(mu);
            first_answered = true;
          }
          answered.notify_all();
        }
      });
      for (int i = 0; i < 5; ++i) {
        const std::string amount = std::to_string(500 + i) + ".00";
        third.emplace_back(amount, book(anna_, "acme", amount));
        if (storage::running_long_write_of("default")) ++third_while_moving;
      }
      // Bounded only so that a booking that never answers fails the case
      // instead of hanging it.
      std::unique_lock lock(mu);
      answered.wait_for(lock, std::chrono::minutes(2), [&] { return first_answered; });
    });
    moved = move_8010(boss_);
  }
  moving = false;
  if (same_company.joinable()) same_company.join();

  ASSERT_TRUE(held) << moved.status << " " << moved.body;
  ASSERT_TRUE(registered) << moved.status << " " << moved.body;
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["affected_lines"], on_8010);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "account_id = '8010'"),
            0);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(refused_by_long_write(second.front().second, "default"))
      << "during the hold: " << second.front().second.status << " "
      << second.front().second.body;
  for (const auto& [amount, r] : second) {
    if (r.status == 200) {
      EXPECT_TRUE(stored_whole("default", r, amount)) << r.body;
    } else {
      EXPECT_TRUE(refused_by_long_write(r, "default")) << r.status << " " << r.body;
    }
  }
  ASSERT_FALSE(third.empty());
  for (const auto& [amount, r] : third) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(stored_whole("acme", r, amount)) << r.body;
  }
  // The other company was served while the move ran, not after it.
  EXPECT_EQ(third_while_moving, static_cast<int>(third.size()));
}

// Long writes in default and acme at once: a client of each is told of its
// own company's write (its kind), never of the other's; a third company
// books, and an export of default is refused at once the same way.
TEST_F(LongWriteOfficeTest, WithLongWritesInTwoCompaniesEachCallerIsToldOfItsOwn) {
  cash_and_memorial("default");
  start();
  auto first = pool_->acquire();
  auto second = pool_->acquire();
  ASSERT_TRUE(first && second);
  auto in_default = storage::LongWrite::begin(**first, "default", "statement_upload");
  ASSERT_TRUE(in_default) << in_default.error().display();
  ASSERT_TRUE(in_default->pause());
  auto in_acme = storage::LongWrite::begin(**second, "acme", "csv_import");
  ASSERT_TRUE(in_acme) << in_acme.error().display();
  ASSERT_TRUE(in_acme->pause());

  http::ClientResponse of_default;
  http::ClientResponse of_acme;
  std::thread a([&] { of_default = book(clerk_, "default", "11.00"); });
  std::thread b([&] { of_acme = book(anna_, "acme", "12.00"); });
  const http::ClientResponse beta = book(boss_, "beta", "13.00");
  const http::ClientResponse exported =
      as(boss_, "GET", "/api/v1/exports/full?company_id=default");
  a.join();
  b.join();

  const auto kind_of = [](const http::ClientResponse& r) {
    const json body = json::parse(r.body, nullptr, false);
    return body.is_object() ? body["error_params"].value("kind", "") : std::string();
  };
  EXPECT_TRUE(refused_by_long_write(of_default, "default")) << of_default.status << of_default.body;
  EXPECT_EQ(kind_of(of_default), "statement_upload");
  EXPECT_TRUE(refused_by_long_write(of_acme, "acme")) << of_acme.status << of_acme.body;
  EXPECT_EQ(kind_of(of_acme), "csv_import");
  EXPECT_TRUE(refused_by_long_write(exported, "default")) << exported.status << exported.body;
  ASSERT_EQ(beta.status, 200) << beta.body;
  EXPECT_TRUE(stored_whole("beta", beta, "13.00"));

  ASSERT_TRUE(in_default->resume());
  ASSERT_TRUE(in_default->finish(nullptr));
  ASSERT_TRUE(in_acme->resume());
  ASSERT_TRUE(in_acme->finish(nullptr));
  const http::ClientResponse after = book(clerk_, "default", "14.00");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(stored_whole("default", after, "14.00"));
}

// A trial balance taken between the slices of a bulk move (once showing
// some lines moved and some not) answers the coded refusal; one of another
// company is served; once the move has ended it shows every line moved.
TEST_F(LongWriteOfficeTest, ATrialBalanceDuringABulkMoveNeverShowsHalfOfIt) {
  lines_on_8010(1200);
  start();
  const http::ClientResponse before = trial_balance(clerk_, "default");
  ASSERT_EQ(before.status, 200) << before.body;
  const std::map<std::string, std::string> unmoved = revenue_balances(before);
  ASSERT_TRUE(unmoved.contains("8010")) << before.body;

  int slices = 0;
  std::optional<std::thread::id> mover;
  http::ClientResponse during;
  http::ClientResponse elsewhere;
  http::ClientResponse moved;
  {
    const tallvane::testing::SliceScope scope([&] {
      if (!mover) mover = std::this_thread::get_id();
      if (*mover != std::this_thread::get_id() || ++slices != 2) return;
      during = trial_balance(clerk_, "default");
      elsewhere = trial_balance(anna_, "acme");
    });
    moved = move_8010(boss_);
  }
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_GE(slices, 2);
  EXPECT_TRUE(refused_by_long_write(during, "default")) << during.status << " " << during.body;
  EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;

  const http::ClientResponse after = trial_balance(clerk_, "default");
  ASSERT_EQ(after.status, 200) << after.body;
  const std::map<std::string, std::string> all_moved = revenue_balances(after);
  EXPECT_TRUE(!all_moved.contains("8010") || core::Decimal::parse(all_moved.at("8010")) ==
                                                 core::Decimal::parse("0"))
      << after.body;
  EXPECT_NE(all_moved, unmoved) << after.body;
}

// Beside a CSV import of relations and a statement upload of default, held
// between two of their slices: a second client of default edits a relation
// (refused while the write is held, naming default), makes a second import
// or upload of the same kind and books (each stored after waiting or told to
// retry naming default, never 409 or 500); a third client books in acme
// while the long write is held, and is answered.
TEST_F(LongWriteOfficeTest, BesideAnImportAndAnUploadEveryWriteIsStoredOrToldToRetry) {
  tallvane::testing::book_a_dutch_year(db(), "default");
  cash_and_memorial("default");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'KLANT1', 'Klant')");
  start();
  struct Case {
    const char* kind;
    std::string target;
    std::string file;
    std::string first;
    std::string second;
  };
  // More rows than one slice takes: the hold after the first is mid-way.
  const std::vector<Case> cases = {
      {"relations", "/api/v1/imports/csv/relations?company_id=default", "relaties.csv",
       relations(1000), relations(5, 60000)},
      {"statement", "/api/v1/bank/parse?company_id=default", "afschrift.csv", statement(1000),
       statement(5, 60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::atomic<bool> running{true};
    std::atomic<bool> held{false};
    bool registered = false;
    std::mutex mu;
    std::condition_variable edit_answered;
    bool edit_done = false;
    std::vector<std::pair<std::string, http::ClientResponse>> second;
    http::ClientResponse edited;
    http::ClientResponse again;
    std::thread second_upload;
    std::thread same_company;
    int third_while_running = 0;
    std::vector<std::pair<std::string, http::ClientResponse>> third;
    http::ClientResponse first;
    {
      // The first slice's end holds the write (nothing else writes in slices
      // before it): the company's other writes meet it for certain, and the
      // hold lasts until the edit has been answered.
      const tallvane::testing::SliceScope scope([&] {
        if (held.exchange(true)) return;
        registered = storage::running_long_write_of("default").has_value();
        second_upload = std::thread([&] { again = post_upload(clerk_, c.target, c.file, c.second); });
        same_company = std::thread([&] {
          edited = as(clerk_, "PUT", "/api/v1/relations/update?company_id=default",
                      tallvane::testing::relation_body("default", "KLANT1", "Klant BV").dump());
          {
            const std::lock_guard lock(mu);
            edit_done = true;
          }
          edit_answered.notify_all();
          for (int i = 0; i < 10 && (running || second.empty()); ++i) {
            const std::string amount = std::to_string(100 + i) + ".00";
            second.emplace_back(amount, book(clerk_, "default", amount));
          }
        });
        for (int i = 0; i < 5; ++i) {
          const std::string amount = std::to_string(500 + i) + ".00";
          third.emplace_back(amount, book(anna_, "acme", amount));
          if (storage::running_long_write_of("default")) ++third_while_running;
        }
        // Bounded only so that a write that never answers fails the case
        // instead of hanging it.
        std::unique_lock lock(mu);
        edit_answered.wait_for(lock, std::chrono::minutes(2), [&] { return edit_done; });
      });
      first = post_upload(boss_, c.target, c.file, c.first);
    }
    running = false;
    if (same_company.joinable()) same_company.join();
    if (second_upload.joinable()) second_upload.join();

    ASSERT_TRUE(held) << first.status << " " << first.body.substr(0, 300);
    ASSERT_TRUE(registered) << first.status << " " << first.body.substr(0, 300);
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
    const auto stored_or_told = [&](const http::ClientResponse& r, const std::string& what) {
      if (r.status == 200) return;
      EXPECT_TRUE(refused_by_long_write(r, "default"))
          << what << ": " << r.status << " " << r.body.substr(0, 300);
    };
    stored_or_told(again, "second " + std::string(c.kind));
    // Answered while the write was held: told to retry, nothing stored.
    EXPECT_TRUE(refused_by_long_write(edited, "default"))
        << "relation edit: " << edited.status << " " << edited.body.substr(0, 300);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id = "
                    "'KLANT1' AND name = 'Klant BV'"),
              edited.status == 200 ? 1 : 0);
    ASSERT_FALSE(second.empty());
    for (const auto& [amount, r] : second) {
      stored_or_told(r, "booking " + amount);
      if (r.status == 200) {
        EXPECT_TRUE(stored_whole("default", r, amount)) << r.body;
      }
    }
    ASSERT_FALSE(third.empty());
    for (const auto& [amount, r] : third) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(stored_whole("acme", r, amount)) << r.body;
    }
    EXPECT_EQ(third_while_running, static_cast<int>(third.size()));
    exec("UPDATE relations SET name = 'Klant' WHERE company_id = 'default' AND id = 'KLANT1'");
  }
}

}  // namespace
}  // namespace tallvane::api::testing
