// The outbound address rule judged by address, not by host text: the classes
// of IPv4 and IPv6 addresses, the numeric host forms curl reads, and the
// check on the address each connection actually uses (a silent listener on
// loopback tells whether the client reached it).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "support/silent_listener.hpp"

namespace tallvane::http {
namespace {

using tallvane::testing::SilentListener;
using namespace std::chrono_literals;

TEST(OutboundAddress, ClassesOfAddresses) {
  const struct {
    std::string ip;
    std::optional<AddressClass> kind;
  } cases[] = {
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.0.9", AddressClass::loopback},
      {"::1", AddressClass::loopback},
      {"[::1]", AddressClass::loopback},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"64:ff9b::7f00:1", AddressClass::loopback},
      {"0.0.0.0", AddressClass::internal},
      {"10.1.2.3", AddressClass::internal},
      {"100.100.100.200", AddressClass::internal},
      {"169.254.169.254", AddressClass::internal},
      {"172.16.0.1", AddressClass::internal},
      {"172.31.255.255", AddressClass::internal},
      {"192.168.1.1", AddressClass::internal},
      {"224.0.0.1", AddressClass::internal},
      {"255.255.255.255", AddressClass::internal},
      {"::", AddressClass::internal},
      {"::ffff:10.0.0.1", AddressClass::internal},
      {"::ffff:169.254.169.254", AddressClass::internal},
      {"fd00:ec2::254", AddressClass::internal},
      {"fe80::1", AddressClass::internal},
      {"ff02::1", AddressClass::internal},
      {"8.8.8.8", AddressClass::public_address},
      {"172.32.0.1", AddressClass::public_address},
      {"100.64.0.1", AddressClass::public_address},
      {"::ffff:8.8.8.8", AddressClass::public_address},
      {"2001:4860:4860::8888", AddressClass::public_address},
      {"example.com", std::nullopt},
      {"2130706433", std::nullopt},  // a numeric form is read by the URL parser, not here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_class(c.ip), c.kind) << c.ip;
  }
}

TEST(OutboundAddress, NumericHostsAreJudgedAsTheAddressTheyMean) {
  const std::vector<std::string> refused = {
      "https://2130706433:8443/",
      "https://0x7f000001/",
      "https://0177.0.0.1/",
      "https://127.1/",
      "https://[::1]/",
      "https://[::ffff:7f00:1]/",
      "https://10.0.0.1/",
      "https://167772161/",  // 10.0.0.1
      "https://169.254.169.254/meta",
      "https://[fd00::1]/",
      "https://localhost:8443/",
      "https://0/",
  };
  for (const auto& url : refused) {
    EXPECT_FALSE(check_outbound_url(url).has_value()) << url;
  }
  const std::vector<std::string> allowed = {
      "https://8.8.8.8/", "https://api.mollie.com/v2", "http://127.0.0.1:8081/",
      "http://2130706433:8081/",  // loopback over http, like 127.0.0.1
  };
  for (const auto& url : allowed) {
    EXPECT_TRUE(check_outbound_url(url).has_value()) << url;
  }
}

ClientOptions quick_options() {
  ClientOptions options;
  options.connect_timeout = 500ms;
  options.timeout = 500ms;
  return options;
}

TEST(OutboundAddress, NoConnectionToLoopbackOverHttps) {
  SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());
  for (const std::string& url :
       {"https://2130706433:" + port + "/", "https://0x7f000001:" + port + "/.well-known/x"}) {
    auto r = Client(quick_options()).get(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, ClientErrorKind::other) << r.error().message;
  }
  EXPECT_FALSE(listener.connected());

  // A name passes the text check; the address it resolves to does not.
  auto named = Client(quick_options()).get("https://tallvane.localhost:" + port + "/");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().message.starts_with("address refused: ")) << named.error().message;
  EXPECT_EQ(named.error().message.find("tallvane.localhost"), std::string::npos)
      << "the refusal names the address, not the URL";
  EXPECT_FALSE(listener.connected());
}

TEST(OutboundAddress, PinnedAddressesAndPlainHttpToLoopbackStillConnect) {
  SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());

  // Plain http to a loopback host (the local OCR service, tests' fakes).
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/"}) {
    auto r = Client(quick_options()).get(url);
    EXPECT_FALSE(r.has_value()) << "the listener never answers";
    EXPECT_TRUE(listener.connected()) << url;
  }

  // An address the caller pinned for a name is its own choice.
  ClientOptions pinned = quick_options();
  pinned.resolve = {"svc.test:" + port + ":127.0.0.1"};
  auto r = Client(pinned).get("https://svc.test:" + port + "/");
  EXPECT_FALSE(r.has_value()) << "the listener never answers";
  EXPECT_TRUE(listener.connected());
}

}  // namespace
}  // namespace tallvane::http
