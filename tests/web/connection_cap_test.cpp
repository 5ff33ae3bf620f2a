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

#include <string>
#include <vector>

#include "core/json.hpp"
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

}  // namespace
}  // namespace tallvane::web
