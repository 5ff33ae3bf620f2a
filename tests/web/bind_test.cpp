/*
 * Checks how the server's listening address comes out of environment text. The parsers for the
 * port and the IP address are tried alone first, then `listen_address` and `bind_is_loopback`,
 * which read `PORT` and `TALLVANE_BIND` from a table standing in for the process environment. A
 * bad port gives way to a default, while a bad address is an error.
 */
#include "web/bind.hpp"

#include <gtest/gtest.h>

namespace tallvane::web {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

TEST(Port, Parsing) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  // Leading zeros and a single plus sign are accepted, so "00080" gives 80; surrounding spaces,
  // quotes or trailing text are not. Zero is kept as a port of its own, and 65536, one past the
  // 16-bit range, falls back to 8080.
  const Case cases[] = {
      {std::nullopt, 8080}, {"9090", 9090}, {"+9090", 9090}, {"0", 0},      {"65535", 65535},
      {"00080", 80},        {" 9090", 8080}, {"9090 ", 8080}, {"-1", 8080},  {"65536", 8080},
      {"abc", 8080},        {"", 8080},     {"+", 8080},     {"++1", 8080}, {"99999999999999", 8080},
      {"\"9000\"", 8080},   {"9000 # test", 8080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port(c.value), c.port) << c.value.value_or("<unset>");
  }
}

TEST(BindAddress, Parsing) {
  struct Case {
    std::string_view text;
    bool valid;
    bool v6;
    bool loopback;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, true, "127.0.0.1"},
      {"127.1.2.3", true, false, true, "127.1.2.3"},
      {"0.0.0.0", true, false, false, "0.0.0.0"},
      {"192.168.1.10", true, false, false, "192.168.1.10"},
      {"::1", true, true, true, "::1"},
      {"0:0:0:0:0:0:0:1", true, true, true, "::1"},
      {"::", true, true, false, "::"},
      {"::ffff:127.0.0.1", true, true, false, "::ffff:127.0.0.1"},
      {"localhost", false, false, false, ""},
      {" 127.0.0.1", false, false, false, ""},
      {"127.0.0.1 ", false, false, false, ""},
      {"[::1]", false, false, false, ""},
      {"fe80::1%eth0", false, false, false, ""},
      {"127.0.0", false, false, false, ""},
      {"256.0.0.1", false, false, false, ""},
      {"", false, false, false, ""},
      {std::string_view("127.0.0.1\0x", 11), false, false, false, ""},
  };
  for (const Case& c : cases) {
    auto ip = parse_ip_address(c.text);
    // Has to stop the test on a mismatch, since the checks below dereference the result.
    ASSERT_EQ(ip.has_value(), c.valid) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v6, c.v6) << c.text;
    EXPECT_EQ(ip->loopback, c.loopback) << c.text;
    EXPECT_EQ(ip->text, c.canonical) << c.text;
  }
}

TEST(BindAddress, ListenAddressFromEnvironment) {
  struct Case {
    Table env;
    std::string text;
    bool loopback;
  };
  // An IPv6 address is put in brackets before the port, so `::1` with "+81" reads `[::1]:81`.
  const Case cases[] = {
      {{}, "127.0.0.1:8080", true},
      {{{"PORT", "9090"}}, "127.0.0.1:9090", true},
      {{{"PORT", "0"}}, "127.0.0.1:0", true},
      {{{"TALLVANE_BIND", "0.0.0.0"}}, "0.0.0.0:8080", false},
      {{{"TALLVANE_BIND", "::1"}, {"PORT", "+81"}}, "[::1]:81", true},
      {{{"TALLVANE_BIND", "127.1.2.3"}}, "127.1.2.3:8080", true},
      // Not UTF-8 counts as not set.
      {{{"TALLVANE_BIND", "\xFF"}, {"PORT", "\xFF"}}, "127.0.0.1:8080", true},
  };
  for (const Case& c : cases) {
    auto env = platform::table_environment(c.env);
    auto address = listen_address(env);
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->text(), c.text);
    EXPECT_EQ(bind_is_loopback(env), c.loopback) << c.text;
  }
}

TEST(BindAddress, HostNameIsRefused) {
  auto env = platform::table_environment(Table{{"TALLVANE_BIND", "localhost"}});
  auto address = listen_address(env);
  ASSERT_FALSE(address.has_value());
  // The error quotes the refused value, and an address that fails to parse never counts as
  // loopback.
  EXPECT_NE(address.error().find("localhost"), std::string::npos);
  EXPECT_FALSE(bind_is_loopback(env));
}

}  // namespace
}  // namespace tallvane::web
