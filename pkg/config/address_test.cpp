#include "pkg/config/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UsableHostTest, IPv4AddressesAndHostNames) {
  const std::string label63(63, 'a');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.7", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"localhost", true},
      {"events-1.example.com", true},
      {"1e100.net", true},
      {"9host", true},  // RFC 1123 allows a leading digit
      {label63 + ".com", true},
      {longest, true},
      {"", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},  // read as octal by some
      {"1.2.3.4 ", false},
      {"1.2.3.4:80", false},
      {"http://1.2.3.4/", false},
      {"::1", false},
      {"[::1]", false},
      {"123", false},
      {label63 + "a.com", false},
      {longest + "b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..com", false},
      {"a.com.", false},
      {".a.com", false},
      {"a_b.com", false},
      {"ä.com", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::UsableHost(c.ip), c.want) << c.ip;
  }
}

TEST(UsablePortTest, OneTo65535) {
  for (auto [port, want] :
       {std::pair{0ull, false}, std::pair{1ull, true}, std::pair{65535ull, true},
        std::pair{65536ull, false}, std::pair{4294967295ull, false}}) {
    EXPECT_EQ(config::UsablePort(port), want) << port;
  }
}

}  // namespace
