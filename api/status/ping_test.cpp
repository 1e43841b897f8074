#include "api/status/ping.h"

#include <gtest/gtest.h>

namespace {

namespace http = platform::http;

TEST(Ping, AnswersAliveWhateverTheRequest) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/status/ping", ""},
      {"GET", "/api/status/ping?verbose=1", "{\"x\":1}"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = c.method;
    r.Target = c.target;
    r.SetBody(c.body);
    http::ResponseWriter w;
    api::status::Ping(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\"data\":null,\"message\":null,\"status\":\"success\"}\n");
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(w.SentHeader().Fields().size(), 2u);
  }
}

}  // namespace
