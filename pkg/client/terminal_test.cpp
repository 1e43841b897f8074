#include "pkg/client/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_version.h"
#include "pkg/client/requests.h"
#include "pkg/client/requests_test.h"
#include "pkg/config/testing/network.h"
#include "platform/toml/loader.h"
#include "tests/support/closed_port.h"
#include "tests/support/http_server.h"
#include "tests/support/stdout_capture.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::fastClient;
using testing::Requests;
using testsupport::HttpServer;
using testsupport::Request;
using testsupport::Response;
using testsupport::StdoutCapture;

// The value of a top-level "key": in a JSON body, as written (quotes kept for texts).
std::string fieldOf(const std::string& body, const std::string& key) {
  const std::string lead = "\"" + key + "\":";
  size_t at = body.find(lead);
  if (at == std::string::npos) return "<absent>";
  at += lead.size();
  size_t end = body[at] == '"' ? body.find('"', at + 1) + 1 : body.find_first_of(",}", at);
  return body.substr(at, end - at);
}

using TerminalSettingsTest = Requests;

TEST_F(TerminalSettingsTest, ReadFromTheTerminalTable) {
  struct Case {
    const char* name;
    std::string toml;
    std::string serial;
    bool report;
    std::string errorKey;  // the key an error entry names; empty: no error
  } cases[] = {
      {"no table", "", kSerialNumber, false, ""},
      {"empty table", "[terminal]\n", kSerialNumber, false, ""},
      {"both given", "[terminal]\nserial_number = \"DOOR-7\"\nreport_details = true\n", "DOOR-7",
       true, ""},
      {"keys in any case", "[Terminal]\nSerial_Number = \"X1\"\nREPORT_DETAILS = false\n", "X1",
       false, ""},
      {"a number as serial", "[terminal]\nserial_number = 42\n", "42", false, ""},
      {"a boolean as text", "[terminal]\nreport_details = \"true\"\n", kSerialNumber, true, ""},
      {"empty serial", "[terminal]\nserial_number = \"\"\nreport_details = true\n", kSerialNumber,
       true, "terminal.serial_number"},
      {"serial as a table", "[terminal.serial_number]\nx = 1\n", kSerialNumber, false,
       "terminal.serial_number"},
      {"report not a boolean", "[terminal]\nserial_number = \"A\"\nreport_details = \"maybe\"\n",
       "A", false, "terminal.report_details"},
      {"terminal not a table", "terminal = \"x\"\n", kSerialNumber, false, "terminal"},
  };
  for (const auto& c : cases) {
    logs_->Clear();
    platform::toml::Loader l;
    ASSERT_FALSE(l.Read(c.toml)) << c.name;
    TerminalSettings s = LoadTerminalSettings(l);
    EXPECT_EQ(s.SerialNumber, c.serial) << c.name;
    EXPECT_EQ(s.ReportDetails, c.report) << c.name;

    std::vector<testsupport::Logged> errors;
    for (const auto& e : logs_->Entries())
      if (e.level >= platform::log::Level::Error) errors.push_back(e);
    if (c.errorKey.empty()) {
      EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().message;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].Field("key"), c.errorKey) << c.name;
    // The entry says which key is wrong and what it takes, for someone reading the log.
    EXPECT_NE(errors[0].message.find(c.errorKey), std::string::npos) << errors[0].message;
    EXPECT_NE(errors[0].message.find("takes"), std::string::npos) << errors[0].message;
  }
}

TEST_F(Requests, SerialNumberOfTheTerminalInEveryRequest) {
  HttpServer srv([](const Request& r) {
    return Response{200, r.target.ends_with("/access") ? R"({"message":""})" : "ok"};
  });
  point(srv);
  TerminalSettings t;
  t.SerialNumber = "DOOR-7";
  ASSERT_TRUE(RequestAccess(fastClient(), t, Vantor::model::INOUT_IN, {}).has_value());
  {
    StdoutCapture out;
    ASSERT_TRUE(RequestStatus(fastClient(), t).has_value());
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(fieldOf(r.body, "serialNumber"), "\"DOOR-7\"") << r.body;
  // Without report_details the heartbeat leaves the details out, whatever the serial number.
  EXPECT_EQ(fieldOf(reqs[1].body, "version"), "\"\"");
  EXPECT_EQ(fieldOf(reqs[1].body, "uptime"), "0");
  EXPECT_EQ(fieldOf(reqs[1].body, "ip"), "\"\"");
}

TEST_F(Requests, HeartbeatWithDetails) {
  HttpServer srv([](const Request&) { return Response{200, "ok"}; });
  TerminalSettings t;
  t.ReportDetails = true;

  struct Case {
    const char* name;
    std::string host;
    std::string ip;
  } cases[] = {
      {"by address", "127.0.0.1", "\"127.0.0.1\""},
      {"by name", "localhost", ""},  // 127.0.0.1 or ::1, as the resolver orders them
  };
  for (const auto& c : cases) {
    config::testing::SetServerAddress({c.host, srv.Port()});
    const auto before = Uptime();
    std::vector<std::string> lines;
    {
      StdoutCapture out;
      auto got = RequestStatus(fastClient(), t);
      lines = out.Lines();
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    }
    const auto after = Uptime();
    auto reqs = srv.Requests();
    ASSERT_FALSE(reqs.empty());
    const std::string body = reqs.back().body;

    EXPECT_EQ(fieldOf(body, "version"), std::string("\"") + OSTREL_VERSION + "\"") << body;
    // Whole seconds, as nanoseconds on the wire, within what the process measured around it.
    const long long uptime = std::stoll(fieldOf(body, "uptime"));
    EXPECT_EQ(uptime % 1000000000, 0) << body;
    EXPECT_GE(uptime, std::chrono::nanoseconds(before).count()) << body;
    EXPECT_LE(uptime, std::chrono::nanoseconds(after).count()) << body;
    const std::string ip = fieldOf(body, "ip");
    if (!c.ip.empty()) {
      EXPECT_EQ(ip, c.ip) << body;
    } else {
      EXPECT_TRUE(ip == "\"127.0.0.1\"" || ip == "\"::1\"") << body;
    }
    // The rest stays as without details.
    EXPECT_EQ(fieldOf(body, "model"), "\"\"");
    EXPECT_EQ(fieldOf(body, "temperature"), "0");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], body);
  }
}

TEST(LocalAddress, TowardsTheHost) {
  struct Case {
    const char* name;
    std::string host;
    std::uint32_t port;
    std::string want;
  } cases[] = {
      {"loopback", "127.0.0.1", 80, "127.0.0.1"},
      {"port zero", "127.0.0.1", 0, "127.0.0.1"},
      {"another loopback address", "127.0.0.9", 80, "127.0.0.1"},
      {"name that does not resolve", "no-such-host.invalid", 80, ""},
      {"malformed", "bad host", 80, ""},
      {"empty", "", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalAddressTowards(c.host, c.port), c.want) << c.name;
}

TEST_F(Requests, HeartbeatDetailsWhenTheServerCannotBeReached) {
  TerminalSettings t;
  t.ReportDetails = true;
  config::testing::SetServerAddress({"no-such-host.invalid", 80});
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    auto got = RequestStatus(fastClient(300ms), t);
    lines = out.Lines();
    ASSERT_FALSE(got.has_value());
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fieldOf(lines[1], "ip"), "\"\"") << lines[1];
  EXPECT_EQ(fieldOf(lines[1], "version"), std::string("\"") + OSTREL_VERSION + "\"");
}

}  // namespace
}  // namespace client
