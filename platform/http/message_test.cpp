/*
 * Unit tests for message.h, run on objects built directly without a connection or a server. They
 * cover header lookup that ignores case and keeps order, and the inclusive body limit of
 * Request::ReadBody. They also check that a receive failure reaches the handler through ReadBody,
 * and that the first status fixes the response header. The last tests show that Reset leaves a
 * reused request and writer empty, and that WriteError gives a plain-text answer.
 */
#include "platform/http/message.h"

#include <gtest/gtest.h>

namespace {

namespace http = platform::http;
namespace errors = platform::errors;

TEST(Header, NamesIgnoreCaseAndKeepOrder) {
  http::Header h;
  h.Add("Content-Type", "a");
  h.Add("X-Two", "1");
  // Two fields differing only in case are both kept; Get returns the one added first.
  h.Add("x-two", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Get("X-TWO"), "1");
  EXPECT_EQ(h.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("x-TWO"));
  EXPECT_EQ(h.Get("Missing"), "");

  // Set removes both X-Two fields before adding one.
  h.Set("X-TWO", "3");
  EXPECT_EQ(h.Values("x-two"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  ASSERT_EQ(h.Fields().size(), 1u);
  // The stored name is the one Set was given, not the one first added.
  EXPECT_EQ(h.Fields()[0].first, "X-TWO");
}

TEST(Request, ReadBodyUnderLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool tooLarge;
  } cases[] = {
      {0, 0, false},
      {0, 10, false},
      {10, 10, false},
      {11, 10, true},
      {1, 0, true},
      {1 << 20, 1 << 20, false},
      {(1 << 20) + 1, 1 << 20, true},
  };
  // The cases cover an empty body, a body exactly at the limit, one byte over it, and a zero
  // limit, where any non-empty body is too large.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    http::Request r;
    r.SetBody(std::string(c.size, 'x'));
    auto body = r.ReadBody(c.limit);
    if (c.tooLarge) {
      ASSERT_FALSE(body.has_value());
      EXPECT_TRUE(errors::Is(body.error(), http::ErrBodyTooLarge));
      EXPECT_EQ(body.error().Text(), "http: request body too large");
      EXPECT_TRUE(r.CloseAfterReply());
    } else {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->size(), c.size);
      EXPECT_FALSE(r.CloseAfterReply());
      // The body is handed out once.
      EXPECT_EQ(r.ReadBody(c.limit).value(), "");
    }
  }
}

TEST(Request, ReceiveFailuresReachTheHandler) {
  auto failure = errors::New("http: invalid request body: bad chunk");
  // Each error outweighs the body that was set, and each makes the connection close after the
  // answer.
  for (const auto& err : {http::ErrBodyTooLarge, failure}) {
    http::Request r;
    r.SetBody("{}");
    r.SetBodyError(err);
    auto body = r.ReadBody(1 << 20);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(errors::Is(body.error(), err));
    EXPECT_TRUE(r.CloseAfterReply());
  }
}

TEST(ResponseWriter, HeaderIsFixedByTheFirstStatus) {
  http::ResponseWriter w;
  EXPECT_EQ(w.Status(), 200);
  w.Headers().Set("A", "1");
  // Fixes status 201 and moves A into the sent header; B then goes only into the handler's copy.
  w.WriteHeader(201);
  w.Headers().Set("B", "2");  // too late to be sent
  w.WriteHeader(500);         // ignored
  w.Write("x");
  w.Write("y");
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.SentHeader().Get("A"), "1");
  EXPECT_FALSE(w.SentHeader().Has("B"));
  EXPECT_EQ(w.Body(), "xy");
  // The handler still sees every field it set, sent or not.
  EXPECT_EQ(w.Headers().Get("A"), "1");
  EXPECT_EQ(w.Headers().Get("B"), "2");

  http::ResponseWriter implicit;
  // Write fixes status 200 first, so the later WriteHeader(404) is ignored.
  implicit.Write("z");
  implicit.WriteHeader(404);
  EXPECT_EQ(implicit.Status(), 200);
}

// A connection reuses one request and one writer; nothing of an answer or request may leak into
// the next.
TEST(Reuse, ResetStartsEmpty) {
  http::ResponseWriter w;
  w.Headers().Set("A", "1");
  w.WriteHeader(503);
  w.Write("old");
  w.CloseAfterReply();
  // Reset follows a written header and a close request, the state with the most to leak.
  w.Reset();
  EXPECT_FALSE(w.Written());
  EXPECT_FALSE(w.Closing());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().empty());
  // Headers() must not bring the old field A back from the swapped sent header.
  EXPECT_TRUE(w.Headers().Fields().empty());
  w.Headers().Set("C", "3");
  w.WriteHeader(204);
  EXPECT_EQ(w.Status(), 204);
  // Only C is sent: the storage reused from the last answer holds no live field.
  EXPECT_EQ(w.SentHeader().Fields().size(), 1u);
  EXPECT_EQ(w.SentHeader().Get("C"), "3");

  http::Request r;
  r.Method = "POST";
  r.Target = "/a?b";
  r.Url.Path = "/a";
  r.Headers.Add("X", "1");
  r.ProtoMinor = 0;
  r.RemoteAddr = "127.0.0.1:1";
  r.SetBody("old body");
  // The body error makes ReadBody fail and set the close flag; Reset must clear both the error and
  // the flag.
  r.SetBodyError(http::ErrBodyTooLarge);
  ASSERT_FALSE(r.ReadBody(1).has_value());
  ASSERT_TRUE(r.CloseAfterReply());
  r.Reset();
  EXPECT_TRUE(r.Method.empty());
  EXPECT_TRUE(r.Target.empty());
  EXPECT_TRUE(r.Url.Path.empty());
  EXPECT_TRUE(r.Headers.Fields().empty());
  EXPECT_EQ(r.ProtoMinor, 1);
  EXPECT_TRUE(r.RemoteAddr.empty());
  EXPECT_FALSE(r.CloseAfterReply());
  // ReadBody now succeeds with an empty body, which shows that Reset cleared both the body and the
  // error.
  auto body = r.ReadBody(1 << 20);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "");
}

TEST(WriteError, PlainTextWithLineEnd) {
  http::ResponseWriter w;
  // WriteError's plain-text type replaces the handler's JSON type rather than being added beside
  // it.
  w.Headers().Set("Content-Type", "application/json");
  http::WriteError(w, "Request body must not be empty", 400);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Values("Content-Type").size(), 1u);
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "Request body must not be empty\n");
}

}  // namespace
