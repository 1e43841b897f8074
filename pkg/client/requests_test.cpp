/*
 * Tests the access and status requests against a local HTTP server that the Requests fixture
 * points the configuration at. Bodies are compared byte for byte once withFixedStamp replaces the
 * time stamp, after stampOf has checked its shape. Further tests cover the heartbeat's standard
 * output lines, the debug log, and errors from decoding, transport and a zone whose offset cannot
 * be written. Two more check that an address change applies to the next request and that
 * concurrent requests each complete.
 */
#include "pkg/client/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "model/testing/zone.h"
#include "pkg/client/requests_test.h"
#include "pkg/config/testing/network.h"
#include "platform/json/decoder.h"
#include "platform/log/log.h"
#include "tests/support/closed_port.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"

namespace client {
namespace {

namespace errors = platform::errors;
using namespace std::chrono_literals;
using model::testing::ScopedZone;
using testing::fastClient;
using testing::Requests;
using testsupport::HttpServer;
using testsupport::Request;
using testsupport::Response;
using testsupport::StdoutCapture;

// Every field of the response is present, with output "1", so the strict decoder accepts it.
constexpr const char* kGrant =
    R"({"user":null,"message":"","action":{"output":"1","input":"","timeout":0},"confirmation":null})";

// The time stamp of a body sent now, or "" when it is not local RFC 3339 at +02:00 with the
// fraction trimmed.
std::string stampOf(const std::string& body) {
  // stampOf returns "" for anything unexpected. A stamp of shape dddd-dd-ddTdd:dd:dd, then nothing
  // or a dot and 1 to 9 digits with no trailing zero, then +02:00, is returned as is; ".5" passes
  // and ".50" fails.
  const std::string key = "\"ts\":\"";
  size_t start = body.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  // Without a closing quote, find returns npos and substr takes the rest of the body.
  std::string ts = body.substr(start, body.find('"', start) - start);
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // The date-time part needs 19 characters and the offset 6, so anything under 25 characters is
  // rejected.
  if (ts.size() < shape.size() + 6 || !ts.ends_with("+02:00")) return "";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != shape[i]) {
      return "";
    }
  }
  // The fraction is whatever lies between the seconds and the offset.
  std::string frac = ts.substr(shape.size(), ts.size() - shape.size() - 6);
  if (!frac.empty()) {
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return "";
    for (size_t i = 1; i < frac.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(frac[i]))) return "";
    }
  }
  return ts;
}

// The body with its time stamp, when well-formed, replaced by TS.
std::string withFixedStamp(std::string body) {
  std::string ts = stampOf(body);
  if (ts.empty()) return body;
  size_t at = body.find("\"ts\":\"" + ts + "\"");
  // Skips the 6 characters of "ts":" so that only the value is replaced.
  return body.replace(at + 6, ts.size(), "TS");
}

// One barcode tag carrying code as its number.
Quorix::model::Identification scanned(const std::string& code) {
  Quorix::model::Identification id;
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
  tag->set_number(code);
  return id;
}

TEST_F(Requests, AccessRequestOnTheWire) {
  HttpServer srv([](const Request&) { return Response{200, kGrant}; });
  point(srv);
  auto got = RequestAccess(Vantor::model::INOUT_IN, scanned("ABC"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->Action.has_value());
  EXPECT_EQ(got->Action->Output, "1");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/events/access");
  EXPECT_EQ(r.Get("host"), "127.0.0.1:" + std::to_string(srv.Port()));
  // Matches only when the stamp is local time at +02:00 in the shape above; otherwise the stamp
  // stays in and the comparison fails.
  EXPECT_EQ(
      withFixedStamp(r.body),
      R"({"serialNumber":"1234567890","identification":{"credentials":{"tags":[{"type":12288,)"
      R"("number":"ABC"}]}},"workcode":0,"inOut":1,"ts":"TS"})")
      << r.body;
  EXPECT_EQ(r.Get("content-length"), std::to_string(r.body.size()));
  // The body is posted without a content-type header, and its length is declared exactly.
  EXPECT_FALSE(r.Has("content-type"));

  EXPECT_EQ(debugMessages(),
            std::vector<std::string>{
                R"(Response: {User:<nil> Message:"" Action:{Output:"1" Input:"" Timeout:0s} )"
                "Confirmation:<nil>}"});

  // The exit side, with nothing identified.
  ASSERT_TRUE(RequestAccess(Vantor::model::INOUT_OUT, {}).has_value());
  // An empty identification is serialized as an empty object.
  EXPECT_EQ(
      withFixedStamp(srv.Requests().at(1).body),
      R"({"serialNumber":"1234567890","identification":{},"workcode":0,"inOut":2,"ts":"TS"})");
}

TEST_F(Requests, HeartbeatOnTheWireAndOnStandardOutput) {
  // The 404 and the body "no" are ignored; the debug log shows the raw bytes, then the empty
  // response.
  HttpServer srv([](const Request&) { return Response{404, "no"}; });
  point(srv);
  StdoutCapture out;
  auto got = RequestStatus();
  auto lines = out.Lines();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Marshalling both sides compares every field of the returned response with a default one.
  EXPECT_EQ(model::Marshal(*got).value(), model::Marshal(model::AccessResponse{}).value());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/events/status");
  EXPECT_FALSE(r.Has("content-type"));
  EXPECT_EQ(withFixedStamp(r.body),
            R"({"serialNumber":"1234567890","model":"","version":"","uptime":0,"temperature":0,)"
            R"("ip":"","ts":"TS","ioActions":{"inputs":null,"outputs":[{"name":"enterOut",)"
            R"("io":"1"},{"name":"exitOut","io":"2"}]}})")
      << r.body;

  ASSERT_EQ(lines.size(), 2u);
  std::string ts = stampOf(r.body);
  ASSERT_FALSE(ts.empty()) << r.body;
  // The first line prints the heartbeat's fields with the same stamp that was sent; the second is
  // the JSON body exactly.
  EXPECT_EQ(lines[0], R"({SerialNumber:"1234567890" Model:"" Version:"" Uptime:0s Temperature:0 )"
                      R"(Ip:"" Timestamp:)" +
                          ts +
                          R"( IOActions:{Inputs:<nil> Outputs:[{Name:"enterOut" IO:"1"} )"
                          R"({Name:"exitOut" IO:"2"}]}})");
  EXPECT_EQ(lines[1], r.body);

  EXPECT_EQ(debugMessages(),
            (std::vector<std::string>{
                "Response: [110 111]",
                R"(Response: {User:<nil> Message:"" Action:<nil> Confirmation:<nil>})"}));
}

TEST_F(Requests, StatusCodeOfTheAnswerIsIgnored) {
  for (int status : {200, 404, 500}) {
    HttpServer srv([status](const Request&) { return Response{status, kGrant}; });
    point(srv);
    auto got = RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("A"));
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().Text();
    ASSERT_TRUE(got->Action.has_value()) << status;
    EXPECT_EQ(got->Action->Output, "1");

    // The handler is swapped for a body that is not JSON, which the heartbeat never decodes.
    srv.SetHandler([status](const Request&) { return Response{status, "<html>oops</html>"}; });
    StdoutCapture out;
    EXPECT_TRUE(RequestStatus(fastClient()).has_value()) << status;
  }
}

TEST_F(Requests, AnswersThatDoNotDecode) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", 200, "", "can't decode response: EOF"},
      {"plain text", 500, "Internal Server Error",
       "can't decode response: " + platform::json::Parse("Internal Server Error").error().Text()},
      {"unknown key inside user", 200,
       R"({"user":{"name":"Ann","nickname":"A"},"message":"","action":{"output":"1"}})",
       R"(can't decode response: json: unknown field "nickname")"},
      {"wrong shape", 200, R"({"action":["1"]})",
       R"(can't decode response: json: cannot unmarshal array into field "action" of type model.Action)"},
      {"timeout not an integer", 200, R"({"action":{"output":"1","timeout":0.5}})",
       R"(can't decode response: json: cannot unmarshal number 0.5 into field "action.timeout" of type int64)"},
  };
  for (const auto& c : cases) {
    HttpServer srv([&c](const Request&) { return Response{c.status, c.body}; });
    point(srv);
    auto got = RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("A"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // The debug line is written only after a successful decode, so none of these cases logs one.
  EXPECT_TRUE(debugMessages().empty());
}

// The decoder reads the first JSON value and stops, so text after it is not an error.
TEST_F(Requests, TrailingTextAfterTheAnswerIsNotRead) {
  HttpServer srv([](const Request&) { return Response{200, std::string(kGrant) + "\n<garbage>"}; });
  point(srv);
  auto got = RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("A"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->Action.has_value());
  EXPECT_EQ(got->Action->Output, "1");
}

TEST_F(Requests, TransportFailures) {
  HttpServer silent([](const Request&) {
    Response r;
    r.never = true;
    return r;
  });
  HttpServer cutOff([](const Request&) {
    Response r{200, kGrant};
    r.truncate = true;
    return r;
  });
  unsigned short refused = testsupport::ClosedPort();
  struct Case {
    const char* name;
    config::ServerAddress address;
    std::string wantPrefix;
    std::string wantPart;
  } cases[] = {
      {"never answers",
       {"127.0.0.1", silent.Port()},
       "can't send request: can't send request: Post \"" + silent.Base() + "/api/v1/events/",
       "imed out"},
      {"body cut off",
       {"127.0.0.1", cutOff.Port()},
       "can't send request: can't read body: Post \"" + cutOff.Base() + "/api/v1/events/",
       ""},
      {"refused",
       {"127.0.0.1", refused},
       "can't send request: can't send request: Post \"http://127.0.0.1:" +
           std::to_string(refused) + "/api/v1/events/",
       "127.0.0.1"},
      {"malformed address",
       {"bad host", 80},
       "can't send request: can't create request: parse \"http://bad host:80/api/v1/events/",
       ""},
  };
  for (const auto& c : cases) {
    // Sets the address directly, since two of the cases have no server behind them.
    config::testing::SetServerAddress(c.address);
    // Short time-outs make the silent server fail within 300 ms.
    auto access = RequestAccess(fastClient(300ms), Vantor::model::INOUT_IN, scanned("A"));
    ASSERT_FALSE(access.has_value()) << c.name;
    EXPECT_EQ(access.error().Text().rfind(c.wantPrefix + "access\": ", 0), 0u)
        << c.name << ": " << access.error().Text();
    EXPECT_NE(access.error().Text().find(c.wantPart), std::string::npos)
        << c.name << ": " << access.error().Text();

    StdoutCapture out;
    auto status = RequestStatus(fastClient(300ms));
    // Both lines are printed before sending, so they appear even when the send fails.
    EXPECT_EQ(out.Lines().size(), 2u) << c.name;
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().Text().rfind(c.wantPrefix + "status\": ", 0), 0u)
        << c.name << ": " << status.error().Text();
  }
  EXPECT_TRUE(debugMessages().empty());
}

TEST_F(Requests, TimeStampThatCannotBeWrittenSendsNothing) {
  HttpServer srv([](const Request&) { return Response{200, kGrant}; });
  point(srv);
  // A -24:30 offset cannot be written, and errors::Is finds ErrZoneOutOfRange under the wrapping.
  ScopedZone far("<+2430>-24:30");
  auto access = RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("A"));
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error().Text(),
            "can't marshal request: cannot write time: timezone hour outside of range [0,23]");
  EXPECT_TRUE(errors::Is(access.error(), model::ErrZoneOutOfRange));

  StdoutCapture out;
  auto status = RequestStatus(fastClient());
  auto lines = out.Lines();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(errors::Is(status.error(), model::ErrZoneOutOfRange)) << status.error().Text();
  // Only the fields line appears, because marshalling failed before the JSON text was printed.
  EXPECT_EQ(lines.size(), 1u);  // the fields, but no JSON text
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(Requests, AddressChangeAppliesToTheNextRequest) {
  HttpServer first([](const Request&) { return Response{200, kGrant}; });
  HttpServer second([](const Request&) { return Response{200, R"({"message":"second"})"}; });
  point(first);
  ASSERT_TRUE(RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("A")).has_value());
  // Both calls use the same client settings; only the stored address changed, and the next request
  // follows it.
  point(second);
  auto got = RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("B"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Message, "second");
  {
    StdoutCapture out;
    ASSERT_TRUE(RequestStatus(fastClient()).has_value());
  }
  ASSERT_EQ(first.Requests().size(), 1u);
  auto reqs = second.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/events/access");
  EXPECT_EQ(reqs[1].target, "/api/v1/events/status");
}

TEST_F(Requests, ConcurrentRequests) {
  HttpServer srv([](const Request& r) {
    return Response{200, r.target.ends_with("/access") ? kGrant : "ok"};
  });
  point(srv);
  StdoutCapture out;
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    tasks.emplace_back([&, i] {
      // With i from 0 to 5, i equal to 2 or 5 sends a heartbeat: 2 heartbeats and 4 access
      // requests. At two lines per heartbeat that makes 4 output lines.
      bool done =
          i % 3 == 2
              ? RequestStatus(fastClient()).has_value()
              : RequestAccess(fastClient(), Vantor::model::INOUT_IN, scanned("C")).has_value();
      if (done) ++ok;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(srv.Requests().size(), 6u);
  EXPECT_EQ(out.Lines().size(), 4u);
}

// The address is formatted as stored, with no check: any port and even an empty host pass through.
TEST(EventsBase, IsFormedFromTheAddressAsStored) {
  struct Case {
    config::ServerAddress address;
    const char* want;
  } cases[] = {
      {{"192.168.1.10", 8080}, "http://192.168.1.10:8080/api/v1/events"},
      {{"events.local", 4294967295u}, "http://events.local:4294967295/api/v1/events"},
      {{"", 0}, "http://:0/api/v1/events"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::EventsBase(c.address), c.want);
}

}  // namespace
}  // namespace client
