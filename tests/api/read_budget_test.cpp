// The heavy reads' byte budget through the real server: an open-items list
// whose estimate does not fit what is left waits, then answers once a share
// is given back, or is refused with the coded 503 and retry-after when the
// wait bound passes; a list that fits runs meanwhile; every share is given
// back, and not before the answer's bytes have gone out (or its connection
// or stream has ended), over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "banking/open_items.hpp"
#include "core/json.hpp"
#include "http/test_clients.hpp"

namespace tallvane::api::testing {
namespace {

using budget_json = nlohmann::ordered_json;

constexpr std::uint64_t kBudget = 1024 * 1024;
// Debtor lines of the company: their list's estimate is about 230 KB; its
// creditor list has none and takes the floor.
constexpr int kDebtorLines = 300;

class ReadBudgetTest : public ApiTest {
 protected:
  void start_with_wait(std::chrono::milliseconds wait, HeavyReads::Limits limits = {}) {
    add_user("boss", {{"default", "Admin"}}, {"default"});
    token_ = add_session("boss");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1300', 'Debiteuren', 'Balance'), ('default', '1600', 'Crediteuren', "
        "'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'MEMO', 'Memoriaal', 'Memorial')");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT 'default', 1000 + i, 'MEMO', 'Factuur', 3, 2024, '2024-03-01' "
        "FROM n",
        {std::int64_t{kDebtorLines}});
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, invoice_ref) "
        "SELECT company_id, id, 1, '1300', '2024-03-01', 'regel', '10.00', 'Debit', 'F-' || id "
        "FROM transactions WHERE company_id = 'default' AND id > 1000 "
        "UNION ALL SELECT company_id, id, 2, '8000', '2024-03-01', 'regel', '10.00', 'Credit', "
        "NULL FROM transactions WHERE company_id = 'default' AND id > 1000");
    limits.wait = wait;
    heavy_reads_ = std::make_shared<HeavyReads>(limits);
    memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(kBudget, wait, limits.waiting));
    start();
    // All but room for a small list is lent elsewhere.
    held_ = memory_budget_->take(kBudget - 100 * 1024).share;
    ASSERT_NE(held_, nullptr);
  }

  http::ClientResponse debtors() { return as(token_, "GET", "/api/v1/bank/open-items"); }
  http::ClientResponse creditors() {
    return as(token_, "GET", "/api/v1/bank/open-items?kind=creditor");
  }
  static std::int64_t count_of(const http::ClientResponse& r) {
    const auto j = budget_json::parse(r.body, nullptr, false);
    return r.status == 200 && j.is_object() ? j.value("count", std::int64_t{-1}) : -1;
  }

  std::string token_;
  std::shared_ptr<void> held_;
};

TEST_F(ReadBudgetTest, ALargeListWaitsForTheBudgetWhileASmallOneRuns) {
  start_with_wait(std::chrono::seconds(60));
  if (HasFatalFailure()) return;
  auto large = std::async(std::launch::async, [&] { return debtors(); });
  ASSERT_TRUE(comes_true([&] { return memory_budget_->waiting() == 1; }));
  const http::ClientResponse small = creditors();
  EXPECT_EQ(count_of(small), 0) << small.status << " " << small.body;
  EXPECT_EQ(large.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  held_.reset();
  const http::ClientResponse answered = large.get();
  EXPECT_EQ(count_of(answered), kDebtorLines) << answered.status;
  EXPECT_TRUE(comes_true([&] { return memory_budget_->lent() == 0; }));
  EXPECT_EQ(count_of(debtors()), kDebtorLines);
}

// While a list waits for its bytes it holds no heavy place: with one place
// for the installation, another heavy report is answered meanwhile, and the
// list takes a place again once its share came.
TEST_F(ReadBudgetTest, AListWaitingForItsBytesHoldsNoHeavyPlace) {
  HeavyReads::Limits limits;
  limits.at_once = 1;
  limits.per_caller = 1;
  start_with_wait(std::chrono::seconds(60), limits);
  if (HasFatalFailure()) return;
  auto large = std::async(std::launch::async, [&] { return debtors(); });
  ASSERT_TRUE(comes_true([&] { return memory_budget_->waiting() == 1; }));
  // Its first look at the budget (not waiting) counts as waiting for a moment
  // while it still holds its place.
  EXPECT_TRUE(comes_true([&] { return heavy_reads_->running() == 0; }));
  const http::ClientResponse report = as(token_, "GET", "/api/v1/reports/trial-balance");
  EXPECT_EQ(report.status, 200) << report.body;

  held_.reset();
  const http::ClientResponse answered = large.get();
  EXPECT_EQ(count_of(answered), kDebtorLines) << answered.status << " " << answered.body;
  EXPECT_TRUE(comes_true([&] { return heavy_reads_->running() == 0; }));
}

TEST_F(ReadBudgetTest, ALargeListPastTheWaitIsRefusedAsBusyAndTheBudgetComesBack) {
  start_with_wait(std::chrono::milliseconds(200));
  if (HasFatalFailure()) return;
  const http::ClientResponse refused = debtors();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(answer_error_key(refused), "error.report.busy");
  EXPECT_TRUE(refused.headers.get("retry-after").has_value());
  EXPECT_EQ(budget_json::parse(refused.body, nullptr, false)["error_params"].value("limit", ""),
            "1");
  EXPECT_EQ(memory_budget_->waiting(), 0u);
  EXPECT_EQ(count_of(creditors()), 0);

  held_.reset();
  EXPECT_TRUE(comes_true([&] { return memory_budget_->lent() == 0; }));
  EXPECT_EQ(count_of(debtors()), kDebtorLines);
}

// Debtor lines enough that their open-items answer (about 5 MB) is more
// than the sockets between server and a client that does not read hold: a
// loopback send buffer grows to 4 MiB (tcp_wmem), which took a 2.5 MB
// answer whole now and then.
constexpr int kManyDebtorLines = 24000;

class AnswerHoldTest : public ApiTest {
 protected:
  void start_with_lines(int debtor_lines) {
    add_user("boss", {{"default", "Admin"}}, {"default"});
    token_ = add_session("boss");
    add_debtor_invoices(debtor_lines);
    start();
  }

  std::uint64_t lent() const { return memory_budget_->lent(); }

  std::string token_;
};

// An HTTP/1.1 client on a socket with a small receive buffer that asks the
// open items and reads only what it is told to.
class UnreadHttp1Answer {
 public:
  UnreadHttp1Answer(std::uint16_t port, const std::string& token)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "GET /api/v1/bank/open-items HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + token +
        "\r\n\r\n";
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "the open items could not be asked for";
    }
  }
  ~UnreadHttp1Answer() { close(); }
  UnreadHttp1Answer(const UnreadHttp1Answer&) = delete;
  UnreadHttp1Answer& operator=(const UnreadHttp1Answer&) = delete;

  // Reads until `bytes` have come (the answer's start), or the whole answer
  // when `bytes` is 0: until the connection ends or the body's length has
  // come. What came so far.
  const std::string& read(std::size_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
      if (bytes != 0 && got_.size() >= bytes) break;
      if (bytes == 0 && whole()) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Whether the head and its content-length's bytes have come.
  bool whole() const {
    const std::size_t end = got_.find("\r\n\r\n");
    const std::size_t at = got_.find("content-length: ");
    if (end == std::string::npos || at == std::string::npos || at > end) return false;
    return got_.size() >= end + 4 + std::stoull(got_.substr(at + 16));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string got_;
};

// The answer's share stays taken while the client has not read the answer,
// and is given back once it has, or once it went away without.
TEST_F(AnswerHoldTest, AnOpenItemsAnswerOverHttp1HoldsItsShareUntilItsBytesHaveGoneOut) {
  start_with_lines(kManyDebtorLines);
  ASSERT_EQ(lent(), 0u);
  {
    UnreadHttp1Answer reader(port_, token_);
    ASSERT_EQ(reader.read(12).substr(0, 12), "HTTP/1.1 200");
    EXPECT_GT(lent(), 0u) << "the share was given back with most of the answer unsent";
    reader.read(0);
    EXPECT_TRUE(reader.whole());
    EXPECT_TRUE(comes_true([&] { return lent() == 0; }));
  }
  {
    UnreadHttp1Answer reader(port_, token_);
    ASSERT_EQ(reader.read(12).substr(0, 12), "HTTP/1.1 200");
    EXPECT_GT(lent(), 0u);
    reader.close();
    EXPECT_TRUE(comes_true([&] { return lent() == 0; }));
  }
}

// Over HTTP/2 a stream whose window the client never opens gets its answer's
// head and none of its body: the share stays taken until the connection
// ends; a stream read whole gives it back as it closes.
TEST_F(AnswerHoldTest, AnOpenItemsAnswerOverHttp2HoldsItsShareUntilItsStreamEnds) {
  start_with_lines(kDebtorLines);
  using Unread = http::testing::UnreadH2Connection;
  {
    Unread conn(port_);
    ASSERT_GE(conn.get("/api/v1/bank/open-items", {{"x-session-id", token_}}), 0);
    conn.pump_until([&] { return conn.count(Unread::Event::Kind::head) == 1; },
                    std::chrono::seconds(60));
    ASSERT_EQ(conn.count(Unread::Event::Kind::head), 1u);
    EXPECT_GT(lent(), 0u) << "the share was given back with the answer's body unsent";
  }
  EXPECT_TRUE(comes_true([&] { return lent() == 0; }));

  const auto answers = http::testing::h2_exchange(
      port_,
      {{"GET", "/api/v1/bank/open-items", {{"x-session-id", token_}}, std::nullopt, std::nullopt}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response.status, 200);
  EXPECT_TRUE(answers[0].response.complete);
  EXPECT_TRUE(comes_true([&] { return lent() == 0; }));
}

// A share is the estimate within the floor and the budget: one read alone
// always fits.
TEST(ReadBudgetShares, AreTheEstimateWithinTheFloorAndTheBudget) {
  const MemoryBudget budget(shared_budget(kBudget, std::chrono::milliseconds(0), 4));
  struct Case {
    std::uint64_t estimate;
    std::uint64_t share;
  };
  const Case cases[] = {{0, MemoryBudget::kFloorBytes},
                        {1000, MemoryBudget::kFloorBytes},
                        {300'000, 300'000},
                        {kBudget, kBudget},
                        {50 * kBudget, kBudget}};
  for (const Case& c : cases) EXPECT_EQ(budget.share_of(c.estimate), c.share) << c.estimate;
  MemoryBudget whole(shared_budget(kBudget, std::chrono::milliseconds(0), 4));
  MemoryBudget::Taken alone = whole.take(50 * kBudget);
  ASSERT_TRUE(alone);
  EXPECT_EQ(whole.lent(), kBudget);
  EXPECT_FALSE(whole.take(1));
  alone.share.reset();
  EXPECT_EQ(whole.lent(), 0u);
  EXPECT_TRUE(whole.take(1));

  // A read whose wait for its place used up the bound waits no longer for
  // its share (else this would wait the budget's hour).
  MemoryBudget patient(shared_budget(kBudget, std::chrono::hours(1), 4));
  MemoryBudget::Taken first = patient.take(kBudget);
  ASSERT_TRUE(first);
  MemoryBudget::Taken late = patient.take(1, std::chrono::steady_clock::now());
  EXPECT_FALSE(late);
  EXPECT_EQ(late.limit, kBudget);
  EXPECT_EQ(patient.waiting(), 0u);
}

// Callers who flood the budget leave room for another person: a caller who
// holds shares gets more only within his part, a share that frees goes to
// the waiting caller who holds the fewest bytes, and beyond half the line a
// caller who has many waiting is refused while another still may wait.
TEST(ReadBudgetShares, FloodingCallersLeaveTheNextShareAndRoomInLineToAnotherPerson) {
  constexpr std::uint64_t kWhole = 1024 * 1024;  // a caller's part: 256 KiB
  constexpr std::uint64_t kPiece = 64 * 1024;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  {
    MemoryBudget budget(shared_budget(kWhole, std::chrono::seconds(30), 8));
    MemoryBudget::Taken his = budget.take(256 * 1024, std::nullopt, "user:a");
    ASSERT_TRUE(his);
    EXPECT_FALSE(budget.take(kPiece, now(), "user:a")) << "beyond his part";
    EXPECT_TRUE(budget.take(kPiece, now(), "user:b")) << "another person fits at once";
  }
  for (const bool a_holds_a_share : {true, false}) {
    SCOPED_TRACE(a_holds_a_share);
    MemoryBudget budget(shared_budget(kWhole, std::chrono::seconds(30), 8));
    // Whether the flooder holds a share or not (his last read just ended), the
    // person asking one report goes first.
    MemoryBudget::Taken a_holds;
    if (a_holds_a_share) a_holds = budget.take(kPiece, std::nullopt, "user:a");
    MemoryBudget::Taken big =
        budget.take(kWhole - (a_holds_a_share ? 2 : 1) * kPiece, std::nullopt, "user:c");
    MemoryBudget::Taken z_holds = budget.take(kPiece, std::nullopt, "user:z");
    ASSERT_TRUE(big && z_holds);
    auto wait_for = [&](std::string caller) {
      return std::async(std::launch::async,
                        [&budget, caller] { return budget.take(kPiece, std::nullopt, caller); });
    };
    std::vector<std::future<MemoryBudget::Taken>> his;
    for (int i = 0; i < 3; ++i) {
      his.push_back(wait_for("user:a"));
      ASSERT_TRUE(comes_true([&] { return budget.waiting() == his.size(); }));
    }
    auto theirs = wait_for("user:b");
    ASSERT_TRUE(comes_true([&] { return budget.waiting() == 4; }));
    z_holds.share.reset();
    // The freed share goes to the person who holds nothing, not to the first in line.
    ASSERT_EQ(theirs.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    MemoryBudget::Taken b_holds = theirs.get();
    EXPECT_TRUE(b_holds);
    for (auto& f : his)
      EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Half the line of eight is taken: the flooder with four waiting may add
    // no fifth, another person may still wait.
    his.push_back(wait_for("user:a"));
    ASSERT_TRUE(comes_true([&] { return budget.waiting() == 4; }));
    auto fifth = wait_for("user:a");
    ASSERT_EQ(fifth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fifth.get());
    auto another = wait_for("user:e");
    ASSERT_TRUE(comes_true([&] { return budget.waiting() == 5; }));

    big.share.reset();
    a_holds.share.reset();
    b_holds.share.reset();
    for (auto& f : his) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(f.get());
    }
    ASSERT_EQ(another.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(another.get());
    EXPECT_TRUE(comes_true([&] { return budget.lent() == 0; }));
  }
}

// A read waits for its share without a thread, in the same line as those
// that block: a share that fits goes ahead of larger ones waiting, one whose
// client leaves is out of line at once (refused, the others keep their
// turns), and bytes given back go to the next whose share fits.
TEST(ReadBudgetShares, WaitWithoutAThreadAndLeaveTheLineAtOnce) {
  MemoryBudget budget(shared_budget(kBudget, std::chrono::hours(1), 4));
  MemoryBudget::Taken elsewhere = budget.take(kBudget - 100 * 1024, std::nullopt, "user:z");
  ASSERT_TRUE(elsewhere);
  std::optional<MemoryBudget::Taken> large;
  std::optional<MemoryBudget::Taken> larger;
  std::optional<MemoryBudget::Taken> small;
  const std::function<void()> leave_large = budget.take_async(
      300'000, std::nullopt, [&](MemoryBudget::Taken taken) { large = std::move(taken); }, "user:a");
  const std::function<void()> leave_larger = budget.take_async(
      600'000, std::nullopt, [&](MemoryBudget::Taken taken) { larger = std::move(taken); }, "user:b");
  ASSERT_TRUE(leave_large);
  ASSERT_TRUE(leave_larger);
  EXPECT_FALSE(large.has_value());
  EXPECT_FALSE(larger.has_value());
  EXPECT_EQ(budget.waiting(), 2u);

  const std::function<void()> no_wait = budget.take_async(
      MemoryBudget::kFloorBytes, std::nullopt,
      [&](MemoryBudget::Taken taken) { small = std::move(taken); }, "user:c");
  EXPECT_FALSE(no_wait);
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(*small);

  leave_large();
  ASSERT_TRUE(large.has_value());
  EXPECT_FALSE(*large);
  EXPECT_EQ(large->limit, kBudget);
  EXPECT_EQ(budget.waiting(), 1u);
  leave_large();  // once only
  EXPECT_EQ(budget.waiting(), 1u);

  small.reset();
  EXPECT_FALSE(larger.has_value()) << "handed a share that does not fit";
  elsewhere.share.reset();
  ASSERT_TRUE(larger.has_value());
  EXPECT_TRUE(*larger);
  EXPECT_EQ(budget.lent(), 600'000u);
  EXPECT_EQ(budget.waiting(), 0u);
  leave_larger();  // handed its share already: nothing to leave
  EXPECT_EQ(budget.lent(), 600'000u);
  larger.reset();
  EXPECT_EQ(budget.lent(), 0u);
}

}  // namespace
}  // namespace tallvane::api::testing
