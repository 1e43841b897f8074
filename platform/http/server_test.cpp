/*
 * Tests for the HTTP server, run against real loopback sockets. The ServerTest fixture listens on
 * a free port, builds a Server, and runs the blocking Serve on a thread of its own. Its TearDown
 * shuts the server down gracefully, joins that thread and only then destroys the Server. Tests
 * write raw request bytes through the testing Client and check the parsed answers, and whether the
 * server keeps or closes the connection. Most tests use echo, whose answer mirrors the request,
 * and table-driven cases so that one loop covers many inputs.
 */
#include "platform/http/server.h"
#include "platform/thread/name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"

namespace {

namespace http = platform::http;
namespace errors = platform::errors;
namespace context = platform::context;
using http::testing::Client;
using namespace std::chrono_literals;

// Answers "method|target|path|query|body"; reads the body under the limit in X-Limit.
void echo(http::ResponseWriter& w, http::Request& r) {
  // The default handler limit is far above testOptions' 1024-byte maxBodyBytes, so the server's
  // limit decides unless X-Limit is lower. With X-Limit: 4 and a 5-byte body, ReadBody fails with
  // ErrBodyTooLarge and the answer is 413.
  std::size_t limit = 1 << 20;
  if (auto l = r.Headers.Get("X-Limit"); !l.empty()) limit = std::stoul(l);
  // ReadBody fails here both for a body over a limit and for a malformed one. A broken chunk size
  // falls through to the 500 branch with the error's text.
  auto body = r.ReadBody(limit);
  if (!body) {
    if (errors::Is(body.error(), http::ErrBodyTooLarge))
      return http::WriteError(w, "too large", 413);
    return http::WriteError(w, body.error().Text(), 500);
  }
  // The throw comes after the body is read, so the server's handling of a failing handler is
  // tested on a complete request. The cases expect a 500 answer and a closed connection.
  if (r.Url.Path == "/throw") throw std::runtime_error("handler failed");
  // The value carries CR LF. HandlerHeaderValuesCannotAddFields expects both bytes replaced by
  // spaces, so no X-Evil field appears.
  if (r.Url.Path == "/inject") w.Headers().Set("X-A", "v\r\nX-Evil: 1");
  if (r.Url.Path == "/close") w.CloseAfterReply();
  w.Headers().Set("Content-Type", "text/plain");
  // For get("/a%20b//c/../d?x=1") this gives "GET|/a%20b//c/../d?x=1|/a b//c/../d|x=1|". The
  // target stays raw, and the path is percent-decoded but not cleaned of "//" or "..".
  w.Write(r.Method + "|" + r.Target + "|" + r.Url.Path + "|" + r.Url.RawQuery + "|" + *body);
}

// Small limits let a test exceed them with a few kilobytes. The short linger keeps each closing
// connection from holding the test for the default second.
http::Options testOptions() {
  http::Options o;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1024;
  o.lingerTimeout = 200ms;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 gives a free port, and Addr then reports the real one for Dial. The Listener is moved
  // into a mutable lambda because Serve takes it by value and blocks until Shutdown. A failed
  // ASSERT here only leaves Start, so no server is made.
  void Start(http::Handler h, http::Options o = testOptions()) {
    auto l = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    addr = l->Addr();
    srv = std::make_unique<http::Server>(std::move(h), o);
    serving =
        std::thread([this, l = std::move(*l)]() mutable { serveErr = srv->Serve(std::move(l)); });
  }
  // Shutdown runs even when the test already shut down, and it is expected to return an empty
  // error again. Joining before reset keeps Serve's thread from outliving the Server it uses.
  void TearDown() override {
    if (srv) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s);
      EXPECT_FALSE(srv->Shutdown(ctx));
      if (serving.joinable()) serving.join();
      srv.reset();
    }
  }
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value from a function that
  // returns a Client.
  Client Dial() {
    auto c = Client::Dial(addr);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::move(*c);
  }

  std::string addr;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  errors::Error serveErr;
};

// The smallest valid HTTP/1.1 request. Host is required, and without it the server answers 400.
std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Each case gets a fresh connection. A case marked closed expects the server to end the
// connection. Any other case then sends a second request on the same connection to prove it stays
// usable.
TEST_F(ServerTest, AnswersAndConnectionFate) {
  Start(echo);
  // 2000 bytes is over the 1024-byte body limit. The chunked case sends it as one chunk of 0x7d0 =
  // 2000 bytes, so both framings must hit the server's limit.
  const std::string big(2000, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closed;
  } cases[] = {
      {"raw target and decoded path", get("/a%20b//c/../d?x=1"), 200,
       "GET|/a%20b//c/../d?x=1|/a b//c/../d|x=1|", false},
      {"sized body", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST|/p|/p||hello", false},
      {"chunked body",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       200, "POST|/p|/p||hello", false},
      {"body at the handler's limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nX-Limit: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST|/p|/p||hello", false},
      {"body over the handler's limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nX-Limit: 4\r\nContent-Length: 5\r\n\r\nhello", 413,
       "too large\n", true},
      {"declared body over the server's limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + big, 413, "too large\n",
       true},
      {"chunked body over the server's limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big +
           "\r\n0\r\n\r\n",
       413, "too large\n", true},
      {"broken chunk",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       500, "", true},
      {"handler asks to close", get("/close"), 200, "GET|/close|/close||", true},
      {"client asks to close", "GET /c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200,
       "GET|/c|/c||", true},
      {"HTTP/1.0 without keep-alive", "GET /o HTTP/1.0\r\n\r\n", 200, "GET|/o|/o||", true},
      {"HTTP/1.0 with keep-alive", "GET /o HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       "GET|/o|/o||", false},
      {"handler throws", get("/throw"), 500, "Internal Server Error\n", true},
      {"garbage", "HELLO\r\n\r\n", 400, "400 Bad Request", true},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header",
       true},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers", true},
      {"bad escape in target", get("/%zz"), 400, "400 Bad Request", true},
      {"relative target", get("x/y"), 400, "400 Bad Request", true},
      {"HTTP/2.0 request line", "GET /x HTTP/2.0\r\nHost: t\r\n\r\n", 400, "400 Bad Request", true},
      {"unknown expectation", "GET /x HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417,
       "417 Expectation Failed", true},
      {"header over the limit",
       "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large", true},
      {"length and chunked together",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = Dial();
    ASSERT_FALSE(cl.Send(c.request));
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    // An empty expected body means the body is not checked, as for the broken chunk, whose text
    // comes from the parser's error.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // Every answer carries Date, including errors the server produces itself.
    EXPECT_TRUE(r->Has("Date"));
    if (c.closed) {
      // A 200 answer to an HTTP/1.0 request closes without a Connection field, since closing is
      // that version's default. Every other closing answer must say Connection: close.
      if (r->status != 200 || c.request.find("HTTP/1.0") == std::string::npos) {
        EXPECT_EQ(r->Get("Connection"), "close");
      }
      EXPECT_TRUE(cl.WaitClosed());
    } else {
      // The same connection serves the next request.
      ASSERT_FALSE(cl.Send(get("/again")));
      auto again = cl.Read();
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      EXPECT_EQ(again->body, "GET|/again|/again||");
    }
  }
}

// Fields reach the handler as sent, in order, whatever their size under the header limit; a
// connection's next request shows none of the last one's.
TEST_F(ServerTest, RequestFieldsReachTheHandlerWhole) {
  // The 100,000-byte field would be answered 431 under testOptions' 4096-byte header limit.
  auto o = testOptions();
  o.maxHeaderBytes = 1 << 20;
  Start(
      [](http::ResponseWriter& w, http::Request& r) {
        std::string out = r.Method + " " + r.Target;
        for (const auto& [name, value] : r.Headers.Fields()) {
          out += "|" + name + "=";
          // Values over 20 bytes are reported by length, so the expected strings stay short.
          out += value.size() > 20 ? std::to_string(value.size()) + " bytes" : value;
        }
        w.Write(out);
      },
      o);
  const std::string huge(100'000, 'v');  // more than a 16-bit length can hold
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"a field longer than 64 KiB",
       "GET /big HTTP/1.1\r\nHost: t\r\nX-Huge: " + huge + "\r\nx-after: 1\r\n\r\n",
       "GET /big|Host=t|X-Huge=100000 bytes|x-after=1"},
      {"fewer fields on the same connection", get("/small"), "GET /small|Host=t"},
      {"repeated names keep their order",
       "PATCH /r HTTP/1.1\r\nA: 1\r\nHost: t\r\na: 2\r\nB:  3 \r\n\r\n",
       "PATCH /r|A=1|Host=t|a=2|B=3"},
  };
  // One connection carries all cases, so the second case shows that none of the first request's
  // fields remain.
  Client c = Dial();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
  }
}

// Only the first Connection field decides whether the connection stays open.
TEST_F(ServerTest, FirstConnectionFieldDecides) {
  Start(echo);
  struct Case {
    const char* name;
    std::string request;
    bool closed;
  } cases[] = {
      {"close after keep-alive",
       "GET /k HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"close among tokens", "GET /k HTTP/1.1\r\nHost: t\r\nConnection: te, Close\r\n\r\n", true},
      {"HTTP/1.0 keep-alive second",
       "GET /k HTTP/1.0\r\nConnection: te\r\nConnection: keep-alive\r\n\r\n", true},
  };
  // "keep-alive" then "close" keeps the connection open because only the first field counts. The
  // token "Close" inside a list closes it whatever its case. For HTTP/1.0 a first field without
  // keep-alive closes it, even though a later field asks to keep it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Dial();
    ASSERT_FALSE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "GET|/k|/k||");
    if (tc.closed) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      ASSERT_FALSE(c.Send(get("/again")));
      auto again = c.Read();
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      EXPECT_EQ(again->body, "GET|/again|/again||");
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  Start(echo);
  Client c = Dial();
  // All four requests go out in one write. The answers must come back in request order, and a body
  // must not be mistaken for the start of the next request.
  ASSERT_FALSE(c.Send(get("/1") + "HEAD /2 HTTP/1.1\r\nHost: t\r\n\r\n" +
                      "POST /3 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok" + get("/4")));
  auto r1 = c.Read();
  // Read(true) is used for the HEAD answer. It has a Content-Length but no body bytes, so the
  // client must not wait for them.
  auto r2 = c.Read(true);
  auto r3 = c.Read();
  auto r4 = c.Read();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->body, "GET|/1|/1||");
  // HEAD: the length of the answer it would have had, and no body.
  EXPECT_EQ(r2->Get("Content-Length"), std::to_string(std::string("HEAD|/2|/2||").size()));
  EXPECT_EQ(r3->body, "POST|/3|/3||ok");
  EXPECT_EQ(r4->body, "GET|/4|/4||");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  Start(echo);
  Client c = Dial();
  // The body is held back: the server must send the interim 100 first, and only then does the
  // client send the 5 bytes.
  ASSERT_FALSE(
      c.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value()) << interim.error().Text();
  EXPECT_EQ(interim->status, 100);
  ASSERT_FALSE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "POST|/p|/p||hello");
}

TEST_F(ServerTest, HandlerHeaderValuesCannotAddFields) {
  Start(echo);
  auto r = http::testing::RoundTrip(addr, get("/inject"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->Has("X-Evil"));
  EXPECT_EQ(r->Get("X-A"), "v  X-Evil: 1");
}

TEST_F(ServerTest, StalledAndIdleClientsAreDroppedWithoutHoldingUpOthers) {
  // One thread runs every client: anything that blocked it would stop every other client.
  auto o = testOptions();
  o.readHeaderTimeout = 200ms;
  o.readTimeout = 200ms;
  o.idleTimeout = 200ms;
  Start(echo, o);

  // Each client stalls at a different step: silent never sends; halfHeader stops inside the
  // header; halfBody sends 3 of 10 declared body bytes; and kept goes idle after one answer. Each
  // step's limit is 200 ms here.
  Client silent = Dial();
  Client halfHeader = Dial();
  ASSERT_FALSE(halfHeader.Send("GET / HTTP/1.1\r\nHo"));
  Client halfBody = Dial();
  ASSERT_FALSE(halfBody.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  Client kept = Dial();
  ASSERT_FALSE(kept.Send(get("/k")));
  ASSERT_TRUE(kept.Read().has_value());

  // This client is answered while the four stall, showing that waiting on them does not hold up
  // the one thread.
  auto r = http::testing::RoundTrip(addr, get("/other"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "GET|/other|/other||");

  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(halfHeader.WaitClosed());
  EXPECT_TRUE(halfBody.WaitClosed());
  EXPECT_TRUE(kept.WaitClosed());
}

TEST_F(ServerTest, HundredsOfIdleConnections) {
  Start(echo);
  std::vector<Client> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(Dial());
  auto r = http::testing::RoundTrip(addr, get("/busy"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // Shutdown closes every one of them: none was handling a request.
  EXPECT_FALSE(srv->Shutdown(context::Background()));
  for (auto& c : idle) EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(srv->Connections(), 0u);
}

// At the connection cap a new client takes the place of the oldest idle one, so that idle
// clients can neither use up the descriptors nor lock others out.
TEST_F(ServerTest, ConnectionCapClosesTheOldestIdle) {
  auto o = testOptions();
  // Trace with a cap of 3: the first three dials fill the cap. The fourth is accepted by closing
  // idle[0], and the RoundTrip below closes idle[1]. This leaves idle[2], idle[3] and the new
  // client.
  o.maxConnections = 3;
  Start(echo, o);
  auto waitConnections = [&](std::size_t n) {
    // Polls for at most about 2000 one-millisecond sleeps and returns the count, whether or not it
    // reached n.
    for (int i = 0; i < 2000 && srv->Connections() != n; ++i) std::this_thread::sleep_for(1ms);
    return srv->Connections();
  };
  std::vector<Client> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Dial());
    // Accepted in this order, so that "oldest" means the first dialled.
    ASSERT_LE(waitConnections(std::min<std::size_t>(i + 1, 2)), 3u);
  }
  auto r = http::testing::RoundTrip(addr, get("/new"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "GET|/new|/new||");
  EXPECT_TRUE(idle[0].WaitClosed());
  EXPECT_TRUE(idle[1].WaitClosed());
  // The newest idle one is still served.
  ASSERT_FALSE(idle[3].Send(get("/last")));
  auto last = idle[3].Read();
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->body, "GET|/last|/last||");
  EXPECT_LE(srv->Connections(), 3u);
}

// With every connection busy, a new client waits to be accepted until one ends.
TEST_F(ServerTest, ConnectionCapWaitsWhenNoneIsIdle) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto o = testOptions();
  // With one place and the /slow handler blocking, the next client cannot be accepted until the
  // busy connection ends.
  o.maxConnections = 1;
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Url.Path == "/slow") {
          entered.set_value();
          released.wait();
        }
        w.Write(r.Url.Path);
        // Closing after each answer gives the single place back as soon as /slow is answered.
        w.CloseAfterReply();
      },
      o);
  Client busy = Dial();
  ASSERT_FALSE(busy.Send(get("/slow")));
  entered.get_future().wait();
  // RoundTrip blocks until the server accepts, so it runs on another thread while this one checks
  // that it is still waiting.
  auto next =
      std::async(std::launch::async, [&] { return http::testing::RoundTrip(addr, get("/next")); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "/slow");
  auto n = next.get();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->body, "/next");
}

// The server's one thread carries the name it was given.
TEST_F(ServerTest, ThreadIsNamed) {
  auto o = testOptions();
  o.threadName = "api";
  // The handler answers with the name of the thread it runs on, which shows that handlers run on
  // the named server thread.
  Start([](http::ResponseWriter& w, http::Request&) { w.Write(platform::thread::Name()); }, o);
  auto r = http::testing::RoundTrip(addr, get("/"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "api");
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Url.Path == "/slow") {
      entered.set_value();
      released.wait();
      w.Write("done");
      return;
    }
    w.Write("fast");
  });

  // One thread runs the handlers: the idle connection has its answer before the slow one starts.
  Client idle = Dial();
  ASSERT_FALSE(idle.Send(get("/fast")));
  ASSERT_TRUE(idle.Read().has_value());
  Client busy = Dial();
  ASSERT_FALSE(busy.Send(get("/slow")));
  entered.get_future().wait();

  std::atomic<bool> shutdownDone{false};
  errors::Error shutdownErr;
  // Shutdown blocks until the slow request ends, so it runs on another thread while this one
  // checks the state in between.
  std::thread stopper([&] {
    shutdownErr = srv->Shutdown(context::Background());
    shutdownDone = true;
  });

  serving.join();  // Serve ends at once, with the request still running
  EXPECT_TRUE(errors::Is(serveErr, http::ErrServerClosed));
  EXPECT_EQ(serveErr.Text(), "http: Server closed");
  // The listener is closed at once, even though the server's thread is held by the handler.
  EXPECT_FALSE(Client::Dial(addr).has_value()) << "still accepting";
  EXPECT_TRUE(idle.WaitClosed());
  // Shutdown is still waiting for the busy connection.
  EXPECT_FALSE(shutdownDone.load());

  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  // A request that finishes during shutdown is answered with Connection: close, and its connection
  // ends after the answer.
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Text();
  EXPECT_EQ(srv->Connections(), 0u);
}

TEST_F(ServerTest, ShutdownGivesUpWhenItsContextEnds) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&](http::ResponseWriter& w, http::Request&) {
    entered.set_value();
    released.wait();
    w.Write("late");
  });
  Client busy = Dial();
  ASSERT_FALSE(busy.Send(get("/")));
  entered.get_future().wait();

  // Cancelling from another thread ends the wait: Shutdown returns context::Canceled while the
  // handler is still blocked.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&] { cancel(); });
  auto err = srv->Shutdown(ctx);
  canceller.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Text();
  // After Shutdown gave up, the request still completes, and TearDown's second Shutdown waits for
  // this connection to end.
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "late");
}

// The answer as it goes on the wire: the handler's fields in order, minus those the server owns,
// then Date (unless the handler gave one), Connection as the version needs, Content-Length.
TEST_F(ServerTest, AnswerHeaderOnTheWire) {
  Start([](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Headers();
    if (r.Url.Path == "/fields") {
      h.Add("X-First", "1");
      // The name "Bad Name" holds a space and is dropped. Content-Length, Transfer-Encoding and
      // Connection: keep-alive are dropped too, since the server writes those itself.
      h.Add("Bad Name", "dropped");
      h.Add("Content-Length", "999");
      h.Add("Transfer-Encoding", "chunked");
      h.Add("Connection", "keep-alive");
      h.Add("x-second", "2");
      h.Add("X-First", "again");
      w.Write("abc");
    } else if (r.Url.Path == "/dated") {
      // A Date from the handler, in any case, stops the server from adding its own.
      h.Set("date", "Fri, 02 Jun 2023 12:49:24 GMT");
      w.WriteHeader(202);
    } else if (r.Url.Path == "/nobody") {
      // A 204 answer sends no body: the Write is discarded and Content-Length is 0.
      w.WriteHeader(204);
      w.Write("never sent");
    } else if (r.Url.Path == "/closing") {
      // Unlike keep-alive, a Connection: close from the handler is kept, and the server closes
      // after the answer.
      h.Set("Connection", "close");
      w.Write("x");
    } else if (r.Url.Path == "/large") {
      w.WriteHeader(413);
    }
  });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string request;
    bool head;
    int status;
    std::string reason;
    Fields fields;  // without Date unless the handler set it
    std::string body;
  } cases[] = {
      {"fields in order", get("/fields"), false, 200, "OK",
       Fields{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "again"}, {"Content-Length", "3"}},
       "abc"},
      {"HEAD keeps the length", "HEAD /fields HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "OK",
       Fields{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "again"}, {"Content-Length", "3"}},
       ""},
      {"own date", get("/dated"), false, 202, "Accepted",
       Fields{{"date", "Fri, 02 Jun 2023 12:49:24 GMT"}, {"Content-Length", "0"}}, ""},
      {"no body allowed", get("/nobody"), false, 204, "No Content", Fields{{"Content-Length", "0"}},
       ""},
      {"HTTP/1.0 keep-alive", "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200,
       "OK",
       Fields{{"X-First", "1"},
              {"x-second", "2"},
              {"X-First", "again"},
              {"Connection", "keep-alive"},
              {"Content-Length", "3"}},
       "abc"},
      {"HTTP/1.0 closing", "GET /fields HTTP/1.0\r\n\r\n", false, 200, "OK",
       Fields{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "again"}, {"Content-Length", "3"}},
       "abc"},
      {"handler asks to close", get("/closing"), false, 200, "OK",
       Fields{{"Connection", "close"}, {"Content-Length", "1"}}, "x"},
      {"reason phrase", get("/large"), false, 413, "Payload Too Large",
       Fields{{"Content-Length", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = Dial();
    ASSERT_FALSE(cl.Send(c.request));
    auto r = cl.Read(c.head);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body, c.body);
    Fields got;
    bool dated = false;
    // The server's Date changes with time, so only its shape is checked: the same length as the
    // sample and a " GMT" ending.
    for (const auto& f : r->headers) {
      if (f.first == "Date") {
        dated = true;
        EXPECT_EQ(f.second.size(), std::string_view("Fri, 02 Jun 2023 12:49:24 GMT").size());
        EXPECT_EQ(f.second.substr(f.second.size() - 4), " GMT");
        continue;
      }
      got.push_back(f);
    }
    // A server Date is expected exactly when the handler did not set "date" as its first field.
    EXPECT_EQ(dated, !c.fields.empty() && c.fields[0].first != "date");
    EXPECT_EQ(got, c.fields);
  }
}

// Each step of a connection has its own time limit, also when a later step's limit is shorter
// than the one before it, and a busy keep-alive connection is not cut off by an earlier limit.
TEST_F(ServerTest, TimeLimitsFollowEachStep) {
  auto o = testOptions();
  // The idle limit is longer than the header limit, to check that a later step's shorter limit
  // still applies.
  o.idleTimeout = 400ms;
  o.readHeaderTimeout = 100ms;
  Start(echo, o);

  // Idle limit for the next request, then the shorter header limit once it has begun.
  auto c = Client::Dial(addr, 2s);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->Send(get("/one")));
  ASSERT_TRUE(c->Read().has_value());
  // After the first answer, the connection waits under the 400 ms idle limit. The partial header
  // switches it to the 100 ms header limit, and the connection is closed well before 400 ms.
  ASSERT_FALSE(c->Send("GET /two HTTP/1.1\r\nHo"));
  EXPECT_TRUE(c->WaitClosed());

  // Requests closer together than the idle limit keep the connection, however long it lasts.
  auto busy = Client::Dial(addr, 2s);
  ASSERT_TRUE(busy.has_value());
  // Eight requests 100 ms apart keep one connection for about 800 ms, longer than the idle limit,
  // yet each gap is under it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(busy->Send(get("/r" + std::to_string(i)))) << i;
    auto r = busy->Read();
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    EXPECT_EQ(r->body, "GET|/r" + std::to_string(i) + "|/r" + std::to_string(i) + "||");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(busy->WaitClosed());  // and the idle limit still ends it
}

// Many slow clients, each within the limits of one request, may together hold no more than the
// budget for unfinished requests: those holding the most are closed, the server keeps answering,
// and what they held is given back.
TEST_F(ServerTest, UnfinishedRequestsShareAMemoryBudget) {
  auto o = testOptions();
  o.maxHeaderBytes = 1 << 20;
  o.maxBodyBytes = 1 << 20;
  // 20 clients each hold about 64 KiB, or 1280 KiB in all, against a 256 KiB budget, so only a few
  // may stay.
  o.maxBufferedBytes = 256 << 10;
  Start(echo, o);
  const std::string pad(64 << 10, 'a');
  // One kind stalls inside a header field. The other declares a body of 900000 bytes, under the 1
  // MiB body limit, and sends only the first 64 KiB.
  const std::string partial[] = {
      "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + pad,
      "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 900000\r\n\r\n" + pad,
  };
  std::vector<Client> slow;
  for (int i = 0; i < 20; ++i) {
    auto c = Client::Dial(addr, 500ms);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_FALSE(c->Send(partial[i % 2])) << i;
    slow.push_back(std::move(*c));
  }
  int closed = 0;
  for (auto& c : slow) closed += c.WaitClosed() ? 1 : 0;
  EXPECT_GE(closed, 15);  // 20 x 64 KiB against 256 KiB: no more than 4 can stay
  EXPECT_LE(srv->Buffered(), o.maxBufferedBytes);

  auto r = http::testing::RoundTrip(addr, get("/after"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // Closing the remaining clients must return what they held. The loop polls for up to about 2 s
  // until Buffered reaches 0.
  slow.clear();
  for (int i = 0; i < 200 && srv->Buffered() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->Buffered(), 0u);
}

// The header's time limit runs from its first byte: a client that keeps sending a byte now and
// then cannot stretch it.
TEST_F(ServerTest, TricklingHeaderStillEndsAtItsDeadline) {
  auto o = testOptions();
  o.readHeaderTimeout = 200ms;
  Start(echo, o);
  Client c = Dial();
  // The header has begun, so its 200 ms limit now runs from this first byte.
  ASSERT_FALSE(c.Send("GET / HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // 2 s of trickle at most
    std::this_thread::sleep_for(20ms);
    // Send fails once the server has closed the connection, which ends the trickle early.
    cut = static_cast<bool>(c.Send("X"));
  }
  EXPECT_TRUE(cut || c.WaitClosed());
  // The bound is below the 2 s the trickle could last, so passing shows the header's deadline
  // ended the connection, not the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

// Answers larger than the socket takes at once, and long runs of pipelined requests, arrive
// whole and in order.
TEST_F(ServerTest, LargeAnswersAndLongPipelines) {
  Start([](http::ResponseWriter& w, http::Request& r) {
    if (r.Url.Path == "/big") {
      // 8 MiB of letters cycling a to z. A byte lost or moved shows up as a wrong letter at a
      // sampled offset.
      std::string body(8 << 20, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      w.Write(body);
      return;
    }
    w.Write(r.Url.Path);
  });
  Client c = Dial();
  std::string burst = get("/big");
  // 2000 requests queued behind the large answer must be read and answered in order once it is
  // sent.
  for (int i = 0; i < 2000; ++i) burst += get("/p" + std::to_string(i));
  ASSERT_FALSE(c.Send(burst));
  auto big = c.Read();
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  ASSERT_EQ(big->body.size(), std::size_t{8} << 20);
  for (std::size_t i = 0; i < big->body.size(); i += 4093)
    ASSERT_EQ(big->body[i], static_cast<char>('a' + i % 26)) << i;
  for (int i = 0; i < 2000; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    ASSERT_EQ(r->body, "/p" + std::to_string(i));
  }
}

// Shutdown before Serve: Serve returns ErrServerClosed at once instead of blocking.
TEST(Serve, AfterShutdownReportsClosed) {
  http::Server srv([](http::ResponseWriter&, http::Request&) {});
  EXPECT_FALSE(srv.Shutdown(context::Background()));
  auto l = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(errors::Is(srv.Serve(std::move(*l)), http::ErrServerClosed));
}

TEST(Listen, Failures) {
  auto first = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The address reports the port actually bound, not the 0 that was asked for.
  EXPECT_NE(first->Addr(), "127.0.0.1:0");
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {first->Addr(), "listen tcp " + first->Addr() + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto l = http::Listen(c.address);
    ASSERT_FALSE(l.has_value()) << c.address;
    EXPECT_EQ(l.error().Text(), c.text);
  }
  // An IPv4 octet over 255 is rejected. Only the failure is checked, not its text.
  EXPECT_FALSE(http::Listen("256.1.1.1:0").has_value());
}

}  // namespace
