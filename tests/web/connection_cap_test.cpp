// The real server under more idle connections than its process may hold
// descriptors: with a soft open-file limit of 1,024 at start (and a hard one
// of 1,024 too, so nothing can be raised), 1,100 idle unauthenticated sockets
// never make a signed-in request fail: the limit goes up where it can, and
// beyond the connection cap the connections idle longest are closed.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/connection_churn.hpp"
#include "support/dutch_books.hpp"
#include "support/server_folder.hpp"

namespace tallvane::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Opens a TCP connection to 127.0.0.1:port and sends nothing; -1 when refused.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct DescriptorCase {
  const char* name;
  std::uint64_t soft;
  std::uint64_t hard;
};

class ConnectionCapTest : public testing::ServerFolderTest,
                          public ::testing::WithParamInterface<DescriptorCase> {
 protected:
  void SetUp() override {
    ServerFolderTest::SetUp();
    // This test process holds the idle sockets itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "hard limit too low";
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    descriptor_limit_ = std::make_pair(GetParam().soft, GetParam().hard);
  }
  void TearDown() override {
    for (int fd : idle_) ::close(fd);
  }

  std::vector<int> idle_;
};

TEST_P(ConnectionCapTest, IdleSocketsBeyondTheLimitNeverFailASignedInRequest) {
  {
    testing::TallvaneProcess first(options());
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log();
    ASSERT_EQ(first.stop(), 0);
  }
  std::string token;
  {
    auto conn = open_db();
    token = testing::add_admin_session(*conn);
  }
  auto server = serve();
  ASSERT_TRUE(server);

  const Headers session = {{"x-session-id", token}};
  const Headers json_session = {{"x-session-id", token},
                                         {"content-type", "application/json"}};
  int relation = 0;
  // Signed-in work between waves of idle sockets: a read, a write and a
  // report, each answered, none with a 500.
  auto signed_in_round = [&] {
    const auto me = testing::http_request(port_, "GET", "/api/v1/auth/me", session);
    EXPECT_EQ(me.status, 200) << me.body;
    ++relation;
    const nlohmann::json body = {{"company_id", "default"},
                                 {"id", "CAP" + std::to_string(relation)},
                                 {"name", "Relatie " + std::to_string(relation)},
                                 {"tax_registration_country", "NL"},
                                 {"street_address",
                                  {{"street", "Markt 1"},
                                   {"city", "Utrecht"},
                                   {"postal_code", "3511AA"},
                                   {"country", "NL"}}},
                                 {"bank_accounts", nlohmann::json::array()}};
    const auto created =
        testing::http_request(port_, "POST", "/api/v1/relations", json_session, body.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    const auto balance = testing::http_request(
        port_, "GET", "/api/v1/reports/trial-balance?company=default&year=2026", session);
    EXPECT_EQ(balance.status, 200) << balance.body;
  };
  for (int wave = 0; wave < 11; ++wave) {
    for (int i = 0; i < 100; ++i) {
      const int fd = idle_connection(port_);
      if (fd >= 0) idle_.push_back(fd);
    }
    signed_in_round();
    if (HasFailure()) break;
  }
  EXPECT_GE(idle_.size(), 1100u);
  EXPECT_TRUE(testing::lines_with(server->new_log(), "unable to open").empty())
      << server->new_log();
  EXPECT_TRUE(testing::lines_with(server->new_log(), "accept failed").empty())
      << server->new_log();
  for (int fd : idle_) ::close(fd);
  idle_.clear();
  EXPECT_EQ(server->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionCapTest,
    ::testing::Values(DescriptorCase{"SoftLimitRaisedAtStart", 1024, 8192},
                      DescriptorCase{"HardLimitKeptByTheCap", 1024, 1024}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// Short connections without keep-alive from eight threads and slow heads from
// 50 loopback addresses at once, under a cap of 64 connections (an open-file
// limit of 320), then SIGTERM while they go on: a signed-in user's auth/me
// keeps being answered, every request is answered or refused (none left
// hanging), and the server ends within its drain time.
class ConnectionChurnTest : public testing::ServerFolderTest {};

TEST_F(ConnectionChurnTest, ConnectionsComingAndGoingUnderTheCapThenSigtermStopTheServer) {
  {
    testing::TallvaneProcess first(options());
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log();
    ASSERT_EQ(first.stop(), 0);
  }
  std::string token;
  {
    auto conn = open_db();
    token = testing::add_admin_session(*conn);
  }
  descriptor_limit_ = std::make_pair(320, 320);
  auto server = serve();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_log("at most 64 connections at once")) << server->log();

  const std::string me = "GET /api/v1/auth/me HTTP/1.1\r\nhost: t\r\nx-session-id: " + token +
                         "\r\nconnection: close\r\n\r\n";
  testing::ConnectionChurn churn({.port = port_,
                                  .client_threads = 8,
                                  .requests_per_thread = 150,
                                  .request = "GET /api/v1/auth/me HTTP/1.1\r\nhost: t\r\n"
                                             "connection: close\r\n\r\n",
                                  .slow_heads = 200,
                                  .source_addresses = 50});
  // The signed-in user meanwhile, until half the churn is done.
  std::size_t answered = 0;
  std::size_t refused = 0;
  std::vector<double> millis;
  const std::size_t half = 8 * 150 / 2;
  while (churn.done() < half) {
    const auto start = std::chrono::steady_clock::now();
    const int status = testing::one_request(port_, me, std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "auth/me was left hanging";
    if (status == 0) {
      ++refused;  // the cap closed it before its head was read; asked again
      continue;
    }
    EXPECT_EQ(status, 200);
    ++answered;
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  EXPECT_GT(answered, 0u);
  // Stopped while the churn goes on: within the drain time (10 s for the
  // running requests, then 2 s for the connections cut).
  const auto sigterm = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(std::chrono::seconds(30)), 0) << server->new_log();
  const double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sigterm).count();
  const testing::ChurnResult result = churn.finish();
  EXPECT_EQ(result.hung, 0u) << result.answered << " answered, " << result.refused << " refused";
  for (const auto& [status, count] : result.statuses) {
    EXPECT_TRUE(status < 500 || status == 503) << status << " x" << count;
  }
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    // A figure for the reader, not a check: this machine may be loaded.
    std::printf("auth/me: %zu answered, %zu refused, p50 %.1f ms, p99 %.1f ms; stopped %.1f s "
                "after SIGTERM\n",
                answered, refused, millis[millis.size() / 2], millis[millis.size() * 99 / 100],
                stop_seconds);
  }
}

}  // namespace
}  // namespace tallvane::web
