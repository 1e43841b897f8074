#include "pkg/server/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace log = platform::log;
namespace toml = platform::toml;

platform::errors::Result<server::Options> load(const std::string& doc) {
  toml::Loader l;
  EXPECT_FALSE(l.Read(doc));
  return server::LoadOptions(l);
}

TEST(APISettings, Accepted) {
  struct Case {
    std::string doc;
    std::string host, port, token;
  } cases[] = {
      {"", "0.0.0.0", "46846", ""},
      {"[api]\nMAX_RESPONSE_ITEMS = \"50\"\n", "0.0.0.0", "46846", ""},
      {"[api]\nbind = \"127.0.0.1\"\nport = 8080\n", "127.0.0.1", "8080", ""},
      {"[api]\nbind = \"255.255.255.0\"\n", "255.255.255.0", "46846", ""},
      {"[api]\nbind = \"10.0.100.9\"\n", "10.0.100.9", "46846", ""},
      {"[api]\nport = \"9000\"\n", "0.0.0.0", "9000", ""},
      {"[api]\nport = 1\n", "0.0.0.0", "1", ""},
      {"[api]\nport = 65535\n", "0.0.0.0", "65535", ""},
      {"[api]\nbind = \"::1\"\n", "[::1]", "46846", ""},
      {"[api]\nbind = \"[::]\"\n", "[::]", "46846", ""},
      {"[api]\nbind = \"FE80::1:2\"\n", "[fe80::1:2]", "46846", ""},
      {"[api]\nbind = \"::ffff:10.1.2.3\"\n", "[::ffff:10.1.2.3]", "46846", ""},
      {"[API]\nBind = \"10.1.2.3\"\nTOKEN = \"abc-123=\"\n", "10.1.2.3", "46846", "abc-123="},
  };
  for (const auto& c : cases) {
    auto o = load(c.doc);
    ASSERT_TRUE(o.has_value()) << c.doc << ": " << o.error().Text();
    EXPECT_EQ(o->host, c.host) << c.doc;
    EXPECT_EQ(o->port, c.port) << c.doc;
    EXPECT_EQ(o->token, c.token) << c.doc;
  }
}

TEST(APISettings, RefusedWithTheKeyNamed) {
  struct Case {
    std::string doc;
    std::string key;
  } cases[] = {
      {"[api]\nbind = \"localhost\"\n", "api.bind"},
      {"[api]\nbind = \"\"\n", "api.bind"},
      {"[api]\nbind = \"1.2.3\"\n", "api.bind"},
      {"[api]\nbind = \"1.2.3.4.5\"\n", "api.bind"},
      {"[api]\nbind = \"127.1\"\n", "api.bind"},
      {"[api]\nbind = \"010.0.0.1\"\n", "api.bind"},
      {"[api]\nbind = \"1.2.3.\"\n", "api.bind"},
      {"[api]\nbind = \"1..2.3\"\n", "api.bind"},
      {"[api]\nbind = \"0x7f.0.0.1\"\n", "api.bind"},
      {"[api]\nbind = \"1.2.3.1000\"\n", "api.bind"},
      {"[api]\nbind = \"[1.2.3.4]\"\n", "api.bind"},
      {"[api]\nbind = \"[::1]:80\"\n", "api.bind"},
      {"[api]\nbind = \"::1]\"\n", "api.bind"},
      {"[api]\nbind = \"::g\"\n", "api.bind"},
      {"[api]\nbind = \"1:2:3:4:5:6:7:8:9\"\n", "api.bind"},
      {"[api]\nbind = \"256.1.1.1\"\n", "api.bind"},
      {"[api]\nbind = \"0.0.0.0:80\"\n", "api.bind"},
      {"[api]\nbind = \" 127.0.0.1\"\n", "api.bind"},
      {"[api]\nport = 0\n", "api.port"},
      {"[api]\nport = 65536\n", "api.port"},
      {"[api]\nport = -1\n", "api.port"},
      {"[api]\nport = \"http\"\n", "api.port"},
      {"[api]\nbind = [\"127.0.0.1\"]\n", "api.bind"},
      {"[api]\ntoken = \"two words\"\n", "api.token"},
      {"[api]\ntoken = \" padded\"\n", "api.token"},
      {"api = 1\n", "api"},
  };
  for (const auto& c : cases) {
    auto o = load(c.doc);
    ASSERT_FALSE(o.has_value()) << c.doc;
    const std::string text = o.error().Text();
    EXPECT_NE(text.find(c.key), std::string::npos) << c.doc << ": " << text;
    EXPECT_TRUE(text.starts_with("could not read api settings: ")) << text;
  }
  // A refused token is not repeated in the error, which reaches the log.
  auto o = load("[api]\ntoken = \"s3cret token\"\n");
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Text().find("s3cret"), std::string::npos) << o.error().Text();
}

TEST(APISettings, Loopback) {
  for (const char* ip : {"127.0.0.1", "127.255.3.4", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(server::Loopback(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "::", "[::]", "10.0.0.1", "128.0.0.1", "126.255.255.255",
                         "::ffff:10.0.0.1", "::2", "", "localhost"}) {
    EXPECT_FALSE(server::Loopback(ip)) << ip;
  }
}

TEST(APISettings, WarnsWhenOpenBeyondLoopback) {
  auto logs = std::make_shared<testsupport::LogCapture>();
  log::SetOutputs({logs});
  log::SetLevel(log::Level::Trace);
  struct Case {
    std::string host, token;
    bool warn;
  } cases[] = {
      {"0.0.0.0", "", true},       {"[::]", "", true},       {"192.168.1.5", "", true},
      {"0.0.0.0", "abc", false},   {"127.0.0.1", "", false}, {"[::1]", "", false},
      {"127.0.0.2", "abc", false},
  };
  for (const auto& c : cases) {
    server::Options o;
    o.host = c.host;
    o.port = "46846";
    o.token = c.token;
    server::WarnIfOpen(o);
    auto got = logs->Take();
    if (!c.warn) {
      EXPECT_TRUE(got.empty()) << c.host;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.host;
    EXPECT_EQ(got[0].level, log::Level::Warn);
    EXPECT_EQ(got[0].Field("bind"), c.host);
    EXPECT_EQ(got[0].Field("port"), "46846");
  }
  log::SetOutputs({});
  log::SetLevel(log::Level::Error);
}

}  // namespace
