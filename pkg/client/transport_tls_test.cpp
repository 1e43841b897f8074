// The transport over TLS and with kept connections, against real servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "pkg/client/transport.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testsupport::CertFiles;
using testsupport::TestCa;
using testsupport::TlsServer;
using testsupport::TlsServerOptions;

// Waits for what a server thread does after the client has its answer.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

class Tls : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"ostrel_tls"};
  TestCa ca{dir.Path(), "ca"};
  TestCa other{dir.Path(), "other"};
  TestCa clients{dir.Path(), "clients"};

  Client client(bool keep = false) {
    Client c = NewClient();
    c.connectTimeout = 2000ms;
    c.totalTimeout = 5000ms;
    c.caFile = ca.CertFile();
    if (keep) c.connections = std::make_shared<Connections>();
    return c;
  }
};

TEST_F(Tls, EveryCheckDecidesTheExchange) {
  const CertFiles good = ca.Issue("good", {"127.0.0.1", "localhost"});
  const CertFiles clientCert = clients.Issue("terminal", {});
  struct Case {
    const char* name;
    CertFiles server;
    const char* host;
    bool requireClient;
    bool giveClient;
    const char* wantErr;  // nullptr: the answer arrives
  };
  const Case cases[] = {
      {"trusted, by address", good, "127.0.0.1", false, false, nullptr},
      {"trusted, by name", good, "localhost", false, false, nullptr},
      {"another CA", other.Issue("foreign", {"127.0.0.1"}), "127.0.0.1", false, false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"self-signed", TestCa::SelfSigned(dir.Path(), "self", {"127.0.0.1"}), "127.0.0.1", false,
       false, "SSL certificate problem: self-signed certificate"},
      {"expired", ca.Issue("expired", {"127.0.0.1"}, -2 * 86400, -86400), "127.0.0.1", false, false,
       "SSL certificate problem: certificate has expired"},
      {"not yet valid", ca.Issue("early", {"127.0.0.1"}, 86400, 2 * 86400), "127.0.0.1", false,
       false, "SSL certificate problem: certificate is not yet valid"},
      {"another host name", ca.Issue("elsewhere", {"elsewhere.example"}), "127.0.0.1", false, false,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      // Named only in the common name (the file name here), with no subjectAltName: never
      // taken for the host (RFC 6125), whatever the TLS library would fall back to.
      {"address only in the common name", ca.Issue("127.0.0.1", {}), "127.0.0.1", false, false,
       "SSL certificate problem: hostname mismatch"},
      {"host name only in the common name", ca.Issue("localhost", {}), "localhost", false, false,
       "SSL certificate problem: hostname mismatch"},
      {"client certificate required, none given", good, "127.0.0.1", true, false,
       "certificate required"},
      {"client certificate required and given", good, "127.0.0.1", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions o;
    o.server = c.server;
    o.body = R"({"ok":1})";
    if (c.requireClient) o.clientCa = clients.CertFile();
    TlsServer srv(o);
    Client cl = client(true);
    if (c.giveClient) {
      cl.clientCert = clientCert.cert;
      cl.clientKey = clientCert.key;
    }
    auto got = sendRequest(cl, srv.Base(c.host) + "/api/v1/events/access", "POST", "{}");
    if (!c.wantErr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, R"({"ok":1})");
      EXPECT_EQ(cl.connections->Idle(), 1u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().Text();
    EXPECT_EQ(text.rfind("can't send request: Post \"https://", 0), 0u) << text;
    EXPECT_NE(text.find(c.wantErr), std::string::npos) << text;
    EXPECT_EQ(srv.Answered(), 0);
    // A connection that failed its checks is never kept.
    EXPECT_EQ(cl.connections->Idle(), 0u);
  }
}

TEST_F(Tls, HttpsNeverRedirectsToPlainText) {
  testsupport::HttpServer plain([](const testsupport::Request&) {
    return testsupport::Response{200, "{}"};
  });
  TlsServerOptions o;
  o.server = ca.Issue("good", {"127.0.0.1"});
  o.redirect = plain.Base() + "/api/v1/events/access";
  TlsServer srv(o);
  auto got = sendRequest(client(), srv.Base() + "/api/v1/events/access", "POST", "{\"code\":1}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("can't send request: ", 0), 0u) << got.error().Text();
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(Tls, KeptConnectionsAreReused) {
  const CertFiles good = ca.Issue("good", {"127.0.0.1"});
  for (bool tls : {false, true}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (keep ? ", kept" : ", one per request"));
      TlsServerOptions o;
      o.tls = tls;
      o.server = good;
      TlsServer srv(o);
      Client c = client(keep);
      for (int i = 0; i < 5; ++i) {
        auto got = sendRequest(c, srv.Base() + "/x", "POST", "{}");
        ASSERT_TRUE(got.has_value()) << got.error().Text();
      }
      EXPECT_EQ(srv.Answered(), 5);
      EXPECT_EQ(srv.Accepted(), keep ? 1 : 5);
      // Without a pool every connection ends with its request, as it always has.
      if (!keep) {
        EXPECT_TRUE(eventually([&] { return srv.Ended() == 5; }));
      }
    }
  }
}

TEST_F(Tls, AnotherAddressDropsTheKeptConnections) {
  const CertFiles good = ca.Issue("good", {"127.0.0.1", "localhost"});
  TlsServer a({.server = good}), b({.server = good});
  Client c = client(true);
  ASSERT_TRUE(sendRequest(c, a.Base() + "/x", "POST", "{}").has_value());
  ASSERT_TRUE(sendRequest(c, a.Base() + "/x", "POST", "{}").has_value());
  EXPECT_EQ(a.Accepted(), 1);
  EXPECT_EQ(a.Ended(), 0);

  ASSERT_TRUE(sendRequest(c, b.Base() + "/x", "POST", "{}").has_value());
  EXPECT_TRUE(eventually([&] { return a.Ended() == 1; })) << "the old connection stayed open";
  EXPECT_EQ(b.Accepted(), 1);
  EXPECT_EQ(c.connections->Idle(), 1u);

  // The same server under another name is another address too.
  ASSERT_TRUE(sendRequest(c, b.Base("localhost") + "/x", "POST", "{}").has_value());
  EXPECT_EQ(b.Accepted(), 2);
  EXPECT_TRUE(eventually([&] { return b.Ended() == 1; }));
}

TEST_F(Tls, ARequestNeverWaitsBehindOneInFlight) {
  std::latch held(1), release(1);
  TlsServerOptions o;
  o.server = ca.Issue("good", {"127.0.0.1"});
  o.onRequest = [&](const std::string& body) {
    if (body == "hold") {
      held.count_down();
      release.wait();
    }
  };
  TlsServer srv(o);
  Client c = client(true);
  ASSERT_TRUE(sendRequest(c, srv.Base() + "/x", "POST", "{}").has_value());

  auto slow = std::async(std::launch::async,
                         [&] { return sendRequest(c, srv.Base() + "/x", "POST", "hold"); });
  held.wait();
  // The heartbeat's connection is busy: the scan takes one of its own.
  auto fast = sendRequest(c, srv.Base() + "/x", "POST", "{}");
  release.count_down();
  ASSERT_TRUE(fast.has_value()) << fast.error().Text();
  auto late = slow.get();
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_EQ(srv.Accepted(), 2);
  EXPECT_EQ(c.connections->Idle(), 2u);
}

}  // namespace
}  // namespace client
