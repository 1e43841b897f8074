/*
 * Exercises POST /api/config/network end to end: each test starts the real router on a loopback
 * port, with a temporary configuration folder, and sends raw HTTP text. It then checks the status,
 * body, headers and log entries, the address in force and the stored settings file. The fixture
 * captures log entries at Debug level and drops the listen entry, so a test sees only what its own
 * requests log. Most tests run a table of cases in a loop and call take() after each request, so
 * that request's entries can be compared on their own.
 */
#include "api/config/network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Quorix/model/network.pb.h"
#include "Quorix/model/records.h"
#include "api/handlers.h"
#include "pkg/config/network.h"
#include "pkg/config/network_test_fixture.h"
#include "pkg/config/test_fixture.h"
#include "pkg/server/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace errors = platform::errors;
namespace context = platform::context;
using config::testing::readFile;
using http::testing::Client;

// Only the level and the message, compared with the defaulted ==, so the other fields of a
// captured entry never decide a comparison.
struct Logged {
  log::Level level;
  std::string message;
  bool operator==(const Logged&) const = default;
};

// Lets gtest print a mismatched entry as the level's number followed by the message.
std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << static_cast<int>(l.level) << " " << l.message;
}

// The level and message of each entry taken from the capture: what these tests compare.
std::vector<Logged> take(testsupport::LogCapture& capture) {
  std::vector<Logged> out;
  for (auto& e : capture.Take()) out.push_back({e.level, std::move(e.message)});
  return out;
}

// The Info entry the request logger writes under the route name from RouteTable, once for every
// request, refused or not; where the handler logs too, this entry comes last.
const Logged kRequestLog{log::Level::Info, "Network"};

// The API on a loopback port of its own, its configuration folder in a temporary folder.
class NetworkApi : public config::testing::TempConfig {
 protected:
  // Loads the configuration and points the log at the capture before the server starts, so the
  // listen entry is caught and then dropped, and the Debug "Request:" entries of StoresTheAddress
  // are kept.
  void SetUp() override {
    TempConfig::SetUp();
    // A non-empty error from NewContext stops the setup before any server is started.
    ASSERT_FALSE(config::NewContext(customConfig("[log]\nmode = []\n")));
    logs = std::make_shared<testsupport::LogCapture>();
    log::SetOutputs({logs});
    log::SetLevel(log::Level::Debug);

    // The server runs until this context is cancelled; TearDown cancels it.
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    std::promise<std::string> bound;
    auto f = bound.get_future();
    server::Options o;
    o.host = "127.0.0.1";
    // Port "0" lets the system pick a free port; the listening callback reports the real address,
    // and f.get() blocks until then, so no request is sent before the server listens.
    o.port = "0";
    o.listening = [&bound](const std::string& a) { bound.set_value(a); };
    // Runs the server on its own thread; the lambda copies the options and the context, and the
    // future keeps Run's error for TearDown.
    running = std::async(std::launch::async,
                         [o, c = ctx] { return server::Run(c, api::NewRouter(), o); });
    addr = f.get();
    take(*logs);  // the listen entry
  }
  // Cancels first, then waits for Run to return, so the server has stopped before the log outputs
  // and the configuration folder are torn down; an error from Run fails the test.
  void TearDown() override {
    // Both checks cover a SetUp that stopped before the context or the server was created.
    if (cancel) cancel();
    if (running.valid()) {
      auto err = running.get();
      EXPECT_FALSE(err) << err.Text();
    }
    log::SetOutputs({});
    // Puts the level back to Error so Debug entries do not reach later tests.
    log::SetLevel(log::Level::Error);
    TempConfig::TearDown();
  }

  // Builds a raw request whose Content-Length is the body's byte count; each header passed in must
  // end in CRLF, and "" adds none, so there is no Content-Type. For example, post("", "{}") ends
  // in "Content-Length: 2\r\n\r\n{}".
  static std::string post(std::string_view headers, std::string_view body) {
    return "POST /api/config/network HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  std::shared_ptr<testsupport::LogCapture> logs;
  context::Context ctx;
  context::CancelFunc cancel;
  std::future<errors::Error> running;
  // The host and port the server reported while listening.
  std::string addr;
};

// A whole header line with its CRLF, ready for post().
const char* const kJSON = "Content-Type: application/json\r\n";
// A valid address used as the baseline in several tests.
const char* const kBody = R"({"ip":"192.168.1.10","port":8080})";

// Refusals are plain text with nosniff and no CORS header, the opposite of the 200 answer checked
// in StoresTheAddress.
void expectErrorAnswer(const http::testing::Response& r) {
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
}

// Each refusal carries the text from api/decode.cpp plus a newline and logs only the request
// entry, and the address in force does not change. A position counts bytes up to and including the
// offending value. In "badly formed", the brace, "ip", the colon, the 14-character quoted address
// and the first comma fill 21 bytes, so the second comma is position 22. In "port as text", the
// quoted "8080" ends at byte 34. In "negative port" there is no Content-Type, which is accepted,
// so the body still reaches the JSON reader.
TEST_F(NetworkApi, RefusedBodies) {
  const config::ServerAddress before = config::GetServerAddress();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::vector<Logged> logged;
  } cases[] = {
      {"content type with parameters",
       post("Content-Type: application/json; charset=utf-8\r\n", kBody),
       415,
       "Content-Type header is not application/json\n",
       {kRequestLog}},
      {"form content type",
       post("Content-Type: application/x-www-form-urlencoded\r\n", "ip=1"),
       415,
       "Content-Type header is not application/json\n",
       {kRequestLog}},
      {"badly formed",
       post(kJSON, R"({"ip":"192.168.1.10",,"port":8080})"),
       400,
       "Request body contains badly-formed JSON (at position 22)\n",
       {kRequestLog}},
      {"cut off",
       post(kJSON, R"({"ip":"192.168.1.10","po)"),
       400,
       "Request body contains badly-formed JSON\n",
       {kRequestLog}},
      {"port as text",
       post(kJSON, R"({"ip":"192.168.1.10","port":"8080"})"),
       400,
       "Request body contains an invalid value for the \"port\" field (at position 34)\n",
       {kRequestLog}},
      {"negative port",
       post("", R"({"ip":"192.168.1.10","port":-8080})"),
       400,
       "Request body contains an invalid value for the \"port\" field (at position 33)\n",
       {kRequestLog}},
      {"unknown key",
       post(kJSON, R"({"ip":"192.168.1.10","serverPort":1})"),
       400,
       "Request body contains unknown field \"serverPort\"\n",
       {kRequestLog}},
      {"empty body", post(kJSON, ""), 400, "Request body must not be empty\n", {kRequestLog}},
      {"no body at all",
       "POST /api/config/network HTTP/1.1\r\nHost: t\r\n\r\n",
       400,
       "Request body must not be empty\n",
       {kRequestLog}},
      {"second object",
       post(kJSON, std::string(kBody) + "{}"),
       400,
       "Request body must only contain a single JSON object\n",
       {kRequestLog}},
      // Not JSON objects: none of them may pass for an empty address.
      {"null",
       post(kJSON, "null"),
       400,
       "Request body contains an invalid value for the \"\" field (at position 4)\n",
       {kRequestLog}},
      {"null between blanks",
       post(kJSON, " null\n"),
       400,
       "Request body contains an invalid value for the \"\" field (at position 5)\n",
       {kRequestLog}},
      {"text",
       post(kJSON, "\"x\""),
       400,
       "Request body contains an invalid value for the \"\" field (at position 3)\n",
       {kRequestLog}},
      {"array",
       post(kJSON, "[]"),
       400,
       "Request body contains an invalid value for the \"\" field (at position 1)\n",
       {kRequestLog}},
      // The client's fault, answered without an error entry: a client could fill the log.
      {"broken chunked body",
       "POST /api/config/network HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/json\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400,
       "Request body has a malformed transfer encoding\n",
       {kRequestLog}},
      {"NUL in a chunk extension",
       "POST /api/config/network HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/json\r\n\r\n2;a=\"" +
           std::string(1, '\0') + "\"\r\n{}\r\n0\r\n\r\n",
       400,
       "Request body has a malformed transfer encoding\n",
       {kRequestLog}},
      {"chunk longer than its size",
       "POST /api/config/network HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/json\r\n\r\n1\r\n{}\r\n0\r\n\r\n",
       400,
       "Request body has a malformed transfer encoding\n",
       {kRequestLog}},
  };
  // SCOPED_TRACE adds the case name to every failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::testing::RoundTrip(addr, c.request);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    expectErrorAnswer(*r);
    // Exactly one entry per case: none of these refusals writes an error entry.
    EXPECT_EQ(take(*logs), c.logged);
  }
  // Read once after every case, so any case that changed the address would fail here.
  const config::ServerAddress after = config::GetServerAddress();
  EXPECT_EQ(after.Ip, before.Ip);
  EXPECT_EQ(after.Port, before.Port);
}

// An address no request could reach is refused like a bad body: 400, no error entry (a client
// could fill the log), nothing stored and the address in force kept.
TEST_F(NetworkApi, UnusableAddressesAreRefused) {
  ASSERT_EQ(http::testing::RoundTrip(addr, post(kJSON, kBody))->status, 200);
  take(*logs);
  const std::string stored = readFile(config::Paths().Config + "/app.toml");
  const std::string badIp = "Request body contains an invalid value for the \"ip\" field\n";
  const std::string badPort = "Request body contains an invalid value for the \"port\" field\n";
  // The longest label that still passes: "label of 64 characters" adds one letter, and three of
  // these labels with a 62-letter one make 254 characters.
  const std::string label63(63, 'a');
  struct Case {
    const char* name;
    std::string body;
    // Refers to badIp or badPort, which outlive the table; unlike decoding faults, these answers
    // carry no position.
    const std::string& answer;
  } cases[] = {
      {"port above 65535", R"({"ip":"1.2.3.4","port":70000})", badPort},
      {"port 0", R"({"ip":"1.2.3.4","port":0})", badPort},
      {"no port", R"({"ip":"1.2.3.4"})", badPort},
      {"nothing at all", "{}", badIp},
      {"empty ip", R"({"ip":"","port":80})", badIp},
      {"a megabyte of letters", R"({"ip":")" + std::string(1000000, 'a') + R"(","port":80})",
       badIp},
      {"URL", R"({"ip":"http://1.2.3.4/x","port":80})", badIp},
      {"address and port", R"({"ip":"1.2.3.4:80","port":80})", badIp},
      {"blank inside", R"({"ip":"1.2.3.4 ","port":80})", badIp},
      {"IPv4 number out of range", R"({"ip":"1.2.3.256","port":80})", badIp},
      {"IPv4 of three numbers", R"({"ip":"1.2.3","port":80})", badIp},
      {"IPv6, which a URL needs brackets for", R"({"ip":"::1","port":80})", badIp},
      {"label of 64 characters", R"({"ip":")" + label63 + R"(a.com","port":80})", badIp},
      {"label beginning with a hyphen", R"({"ip":"-a.com","port":80})", badIp},
      {"empty label", R"({"ip":"a..com","port":80})", badIp},
      {"name of 254 characters",
       R"({"ip":")" + label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a') +
           R"(","port":80})",
       badIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::testing::RoundTrip(addr, post(kJSON, c.body));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.answer);
    expectErrorAnswer(*r);
    EXPECT_EQ(take(*logs), std::vector<Logged>{kRequestLog});
    // The address from the first request stays in force after every refusal.
    EXPECT_EQ(config::GetServerAddress().Ip, "192.168.1.10");
    EXPECT_EQ(config::GetServerAddress().Port, 8080u);
    EXPECT_EQ(readFile(config::Paths().Config + "/app.toml"), stored);
  }
  // The longest name that is one.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(longest.size(), 253u);
  // 63*3 letters, three dots and 61 letters make 253 characters; port 1 is the lowest port the
  // endpoint takes, since 0 is refused.
  auto r = http::testing::RoundTrip(addr, post(kJSON, R"({"ip":")" + longest + "\",\"port\":1}"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(config::GetServerAddress().Ip, longest);
}

// A body too large to read leaves the rest of it on the connection, so the connection ends after
// the answer, whether the size was declared or only found while reading.
TEST_F(NetworkApi, TooLargeBodyClosesTheConnection) {
  // 64 KiB of blanks per chunk, so nothing but the size of the body is wrong.
  const std::string chunk(64 * 1024, ' ');
  std::string chunked =
      "POST /api/config/network HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\n";
  // sent runs over 0, 65536, ... 1048576: 17 chunks, which is 1114112 bytes and so past
  // kMaxBodyBytes; the limit is found only while reading.
  for (std::size_t sent = 0; sent <= 1048576; sent += chunk.size()) {
    // Chunk sizes are hexadecimal, so each line reads "10000".
    chunked += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared",
       "POST /api/config/network HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n"
       "Content-Type: application/json\r\n\r\n{\"ip\":\"1\""},
      {"chunked", chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Client::Dial(addr);
    ASSERT_TRUE(cl.has_value()) << cl.error().Text();
    ASSERT_FALSE(cl->Send(c.request));
    auto r = cl->Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Request body must not be larger than 1MB\n");
    // The answer announces the close, and WaitClosed then checks that the server really drops the
    // connection.
    EXPECT_EQ(r->Get("Connection"), "close");
    expectErrorAnswer(*r);
    EXPECT_TRUE(cl->WaitClosed());
    EXPECT_EQ(take(*logs), std::vector<Logged>{kRequestLog});
  }
}

// Keep-alive survives refused bodies that were read whole: the next request on the same
// connection is answered.
TEST_F(NetworkApi, RefusedBodyKeepsTheConnection) {
  // "{}{}" is read in full through Content-Length and refused as a second object; the ping that
  // follows on the same connection must still get 200.
  auto cl = Client::Dial(addr);
  ASSERT_TRUE(cl.has_value()) << cl.error().Text();
  ASSERT_FALSE(cl->Send(post(kJSON, "{}{}")));
  auto first = cl->Read();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status, 400);
  ASSERT_FALSE(cl->Send("GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto second = cl->Read();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->status, 200);
}

// A failing store answers 400 with its text, logs that text, and leaves the address in force.
TEST_F(NetworkApi, StoreFailure) {
  // The address in force before the failing store, compared at the end.
  const config::ServerAddress before = config::GetServerAddress();
  // A folder where the settings file should be: neither root nor anyone else can write it.
  std::filesystem::create_directories(config::Paths().Config + "/app.toml");
  auto r = http::testing::RoundTrip(addr, post(kJSON, kBody));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 400);
  expectErrorAnswer(*r);
  // The store's Error entry comes first, then the request entry the logger writes after the
  // handler returns.
  auto entries = take(*logs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_FALSE(entries[0].message.empty());
  // The client gets exactly the logged text plus a newline.
  EXPECT_EQ(r->body, entries[0].message + "\n");
  EXPECT_EQ(entries[1], kRequestLog);
  const config::ServerAddress after = config::GetServerAddress();
  EXPECT_EQ(after.Ip, before.Ip);
  EXPECT_EQ(after.Port, before.Port);
}

TEST_F(NetworkApi, StoresTheAddress) {
  // Three chunks split the object mid-key: "5" carries {"ip", and hex 16 is 22 bytes: the colon,
  // the 12-byte quoted address, a comma, the 6-byte "port", a colon and 9. The last chunk holds
  // the brace, so the decoder must see the body joined back together.
  std::string chunked =
      "POST /api/config/network HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\n5\r\n{\"ip\"\r\n16\r\n:\"172.16.0.9\",\"port\":9\r\n"
      "1\r\n}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string ip;
    std::uint32_t port;
  } cases[] = {
      {"json", post(kJSON, kBody), "192.168.1.10", 8080},
      {"no content type", post("", R"({"ip":"10.0.0.5","port":9000})"), "10.0.0.5", 9000},
      {"keys in other case", post(kJSON, R"({"IP":"10.1.1.1","Port":65535})"), "10.1.1.1", 65535},
      {"host name", post(kJSON, R"({"ip":"events-1.example.com","port":443})"),
       "events-1.example.com", 443},
      {"blanks after the object", post(kJSON, "{\"ip\":\"10.2.2.2\",\"port\":1}\r\n \n"),
       "10.2.2.2", 1},
      {"chunked", chunked, "172.16.0.9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::testing::RoundTrip(addr, c.request);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    // Success answers an empty JSON object with CORS open, and without the nosniff header that
    // refusals carry.
    EXPECT_EQ(r->body, "{}\n");
    EXPECT_EQ(r->Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_FALSE(r->Has("X-Content-Type-Options"));
    const config::ServerAddress now = config::GetServerAddress();
    EXPECT_EQ(now.Ip, c.ip);
    EXPECT_EQ(now.Port, c.port);
    // Builds the record that was sent, to derive the expected Debug entry, which is logged before
    // the request entry.
    Quorix::model::Network stored;
    stored.set_ip(c.ip);
    stored.set_port(c.port);
    EXPECT_EQ(take(*logs),
              (std::vector<Logged>{{log::Level::Debug, "Request: " + records::DebugText(stored)},
                                   kRequestLog}));
  }
}

}  // namespace
