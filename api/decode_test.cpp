/*
 * Unit tests of DecodeJSONBody on requests built in memory by make(), with no server or socket. On
 * success they check the decoded fields, and on refusal the MalformedRequest's status and text.
 * Every case also checks that the decoder never writes an answer, and that only a body over the
 * size limit marks the connection, or the request, to be closed.
 */
#include "api/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Quorix/model/identification.pb.h"
#include "Quorix/model/network.pb.h"

namespace {

namespace http = platform::http;
namespace errors = platform::errors;

// An input for make(): nullopt leaves out the Content-Type header while "" sends it empty, and
// both are accepted; a non-empty bodyErr stands for a failure while receiving the body.
struct Request {
  std::optional<std::string> contentType;  // nullopt: no such header
  std::string body;
  errors::Error bodyErr;
};

// Sets the body error only when one is given, so the other cases read their body normally.
http::Request make(const Request& in) {
  http::Request r;
  r.Method = "POST";
  r.Target = "/api/config/network";
  if (in.contentType) r.Headers.Add("Content-Type", *in.contentType);
  r.SetBody(in.body);
  if (in.bodyErr) r.SetBodyError(in.bodyErr);
  return r;
}

const char* const kBody = R"({"ip":"192.168.1.10","port":8080})";

// Decoding alone accepts {}, null fields and a port of 4294967295; the range checks that refuse
// them belong to the endpoint (see UnusableAddressesAreRefused).
TEST(DecodeJSONBody, AcceptsExactlyOneObject) {
  struct Case {
    const char* name;
    Request request;
    const char* ip;
    unsigned port;
  } cases[] = {
      {"json", {"application/json", kBody, {}}, "192.168.1.10", 8080},
      {"no content type", {std::nullopt, kBody, {}}, "192.168.1.10", 8080},
      {"empty content type", {"", kBody, {}}, "192.168.1.10", 8080},
      {"keys in other case",
       {"application/json", R"({"IP":"10.0.0.1","Port":1})", {}},
       "10.0.0.1",
       1},
      {"blanks around", {"application/json", " \t\r\n{\"port\":7} \n\t\r ", {}}, "", 7},
      {"empty object", {"application/json", "{}", {}}, "", 0},
      {"largest port", {"application/json", R"({"port":4294967295})", {}}, "", 4294967295u},
      {"null fields", {"application/json", R"({"ip":null,"port":null})", {}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make(c.request);
    http::ResponseWriter w;
    Quorix::model::Network n;
    auto err = api::DecodeJSONBody(w, r, n);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(n.ip(), c.ip);
    EXPECT_EQ(n.port(), c.port);
    EXPECT_FALSE(w.Closing());
    // Even on success w stays untouched; the handler writes the answer.
    EXPECT_FALSE(w.Written());  // the caller answers, not the decoder
  }
}

// Positions count bytes up to and including the offending value. In {"port":4294967296}, the ten
// digits fill bytes 9 to 18, so the position is 18. For an array only its opening bracket is read,
// so "[1]" gives 1. "content type before the body" shows that the header is checked before any
// byte of the body is parsed.
TEST(DecodeJSONBody, RefusesWhatTheClientGotWrong) {
  // One byte over the limit with no injected error, so the limit is found by reading the body
  // itself.
  const std::string big(api::kMaxBodyBytes + 1, ' ');
  struct Case {
    const char* name;
    Request request;
    int status;
    std::string msg;
  } cases[] = {
      {"content type with parameters",
       {"application/json; charset=utf-8", kBody, {}},
       415,
       "Content-Type header is not application/json"},
      {"content type in other case",
       {"Application/JSON", kBody, {}},
       415,
       "Content-Type header is not application/json"},
      {"content type before the body",
       {"text/plain", "{", {}},
       415,
       "Content-Type header is not application/json"},
      {"stray comma",
       {"application/json", R"({"ip":"x",})", {}},
       400,
       "Request body contains badly-formed JSON (at position 11)"},
      {"not JSON at all",
       {"application/json", "ip=1", {}},
       400,
       "Request body contains badly-formed JSON (at position 1)"},
      {"cut off inside the object",
       {"application/json", R"({"ip":"192.168.1.10","port":80)", {}},
       400,
       "Request body contains badly-formed JSON"},
      {"cut off inside a string",
       {"application/json", R"({"ip":"192.)", {}},
       400,
       "Request body contains badly-formed JSON"},
      {"port as text",
       {"application/json", R"({"ip":"192.168.1.10","port":"8080"})", {}},
       400,
       R"(Request body contains an invalid value for the "port" field (at position 34))"},
      {"negative port",
       {"application/json", R"({"port":-1})", {}},
       400,
       R"(Request body contains an invalid value for the "port" field (at position 10))"},
      {"fractional port",
       {"application/json", R"({"port":1.5})", {}},
       400,
       R"(Request body contains an invalid value for the "port" field (at position 11))"},
      {"port beyond 32 bits",
       {"application/json", R"({"port":4294967296})", {}},
       400,
       R"(Request body contains an invalid value for the "port" field (at position 18))"},
      {"ip as number",
       {"application/json", R"({"ip":1})", {}},
       400,
       R"(Request body contains an invalid value for the "ip" field (at position 7))"},
      {"array instead of object",
       {"application/json", "[1]", {}},
       400,
       R"(Request body contains an invalid value for the "" field (at position 1))"},
      {"null instead of object",
       {"application/json", "null", {}},
       400,
       R"(Request body contains an invalid value for the "" field (at position 4))"},
      {"number instead of object",
       {"application/json", " 7 ", {}},
       400,
       R"(Request body contains an invalid value for the "" field (at position 2))"},
      {"text instead of object",
       {"application/json", R"("{}")", {}},
       400,
       R"(Request body contains an invalid value for the "" field (at position 4))"},
      {"null followed by a second value",
       {"application/json", "null{}", {}},
       400,
       R"(Request body contains an invalid value for the "" field (at position 4))"},
      {"unknown key",
       {"application/json", R"({"ip":"192.168.1.10","serverPort":1})", {}},
       400,
       R"(Request body contains unknown field "serverPort")"},
      {"unknown key with a quote",
       {"application/json", R"({"a\"b":1})", {}},
       400,
       R"(Request body contains unknown field "a\"b")"},
      {"first fault in the document wins: type",
       {"application/json", R"({"port":"x","serverPort":1})", {}},
       400,
       R"(Request body contains an invalid value for the "port" field (at position 11))"},
      {"first fault in the document wins: key",
       {"application/json", R"({"serverPort":1,"port":"x"})", {}},
       400,
       R"(Request body contains unknown field "serverPort")"},
      {"syntax before unknown keys",
       {"application/json", R"({"serverPort":1,)", {}},
       400,
       "Request body contains badly-formed JSON"},
      {"empty", {"application/json", "", {}}, 400, "Request body must not be empty"},
      {"only blanks", {std::nullopt, " \r\n\t ", {}}, 400, "Request body must not be empty"},
      {"second object",
       {"application/json", std::string(kBody) + "{}", {}},
       400,
       "Request body must only contain a single JSON object"},
      {"second value after blanks",
       {"application/json", std::string(kBody) + "\n 1", {}},
       400,
       "Request body must only contain a single JSON object"},
      {"stray characters",
       {"application/json", std::string(kBody) + "x", {}},
       400,
       "Request body must only contain a single JSON object"},
      {"second value cut off",
       {"application/json", std::string(kBody) + "{\"ip\":", {}},
       400,
       "Request body must only contain a single JSON object"},
      {"too large",
       {"application/json", "", http::ErrBodyTooLarge},
       413,
       "Request body must not be larger than 1MB"},
      {"broken transfer coding",
       {"application/json", "", errors::Make<http::MalformedBodyError>("bad chunk")},
       400,
       "Request body has a malformed transfer encoding"},
      {"over the limit when read",
       {"application/json", big, {}},
       413,
       "Request body must not be larger than 1MB"},
  };
  // Every refusal must be a MalformedRequest, so its status and text can be checked directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make(c.request);
    http::ResponseWriter w;
    Quorix::model::Network n;
    auto err = api::DecodeJSONBody(w, r, n);
    ASSERT_TRUE(err);
    auto* bad = errors::As<api::MalformedRequest>(err);
    ASSERT_NE(bad, nullptr) << err.Text();
    EXPECT_EQ(bad->Status, c.status);
    EXPECT_EQ(bad->Msg, c.msg);
    // The returned error's text is the client's message itself, with nothing added.
    EXPECT_EQ(err.Text(), c.msg);
    EXPECT_FALSE(w.Written());
    // Only a body left unread makes the connection unusable for another request; a broken one
    // closes it through the request itself.
    EXPECT_EQ(w.Closing(), c.status == 413);
    // An injected read error marks the request for closing even with a 400 status, while the
    // writer is marked only for 413.
    EXPECT_EQ(r.CloseAfterReply(), c.status == 413 || c.request.bodyErr);
  }
}

// {"ip":" and "} add 9 bytes around the letters, so the body is exactly kMaxBodyBytes long; a body
// of exactly the limit is read and decoded.
TEST(DecodeJSONBody, BodyOfExactlyTheLimitIsRead) {
  std::string body = R"({"ip":")" + std::string(api::kMaxBodyBytes - 9, 'a') + R"("})";
  ASSERT_EQ(body.size(), api::kMaxBodyBytes);
  auto r = make({"application/json", body, {}});
  http::ResponseWriter w;
  Quorix::model::Network n;
  auto err = api::DecodeJSONBody(w, r, n);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n.ip().size(), api::kMaxBodyBytes - 9);
}

// A plain error, not a MalformedBodyError, passes through unchanged and unwrapped, so a caller can
// tell a failure to receive the body from the client's fault.
TEST(DecodeJSONBody, OtherReadFailuresComeBackUnchanged) {
  const auto broken = errors::New("http: invalid request body: bad chunk");
  auto r = make({"application/json", "", broken});
  http::ResponseWriter w;
  Quorix::model::Network n;
  auto err = api::DecodeJSONBody(w, r, n);
  EXPECT_TRUE(errors::Is(err, broken));
  EXPECT_EQ(errors::As<api::MalformedRequest>(err), nullptr);
}

// Position 47 is the 7 in the second tag: the 46 bytes before it run through "name" and its colon;
// the first, empty tag {} causes no fault.
TEST(DecodeJSONBody, NamesTheFieldPathOfNestedRecords) {
  // The path names the fields from the top record down; list elements add no index.
  auto r = make({"application/json", R"({"code":"c","credentials":{"tags":[{},{"name":7}]}})", {}});
  http::ResponseWriter w;
  Quorix::model::Identification id;
  auto err = api::DecodeJSONBody(w, r, id);
  auto* bad = errors::As<api::MalformedRequest>(err);
  ASSERT_NE(bad, nullptr) << err.Text();
  EXPECT_EQ(bad->Status, 400);
  EXPECT_EQ(bad->Msg,
            R"(Request body contains an invalid value for the "credentials.tags.name" field )"
            R"((at position 47))");
}

// 100000 brackets, first left open and then closed, must both come back as a 400 syntax refusal
// with a position, and never as an accepted body.
TEST(DecodeJSONBody, DeepNestingIsBadlyFormedNotACrash) {
  std::string deep = R"({"ip":)" + std::string(100000, '[');
  for (const std::string& body : {deep, deep + std::string(100000, ']') + "}"}) {
    auto r = make({"application/json", body, {}});
    http::ResponseWriter w;
    Quorix::model::Network n;
    auto err = api::DecodeJSONBody(w, r, n);
    auto* bad = errors::As<api::MalformedRequest>(err);
    ASSERT_NE(bad, nullptr) << err.Text();
    EXPECT_EQ(bad->Status, 400);
    EXPECT_TRUE(bad->Msg.starts_with("Request body contains badly-formed JSON (at position "))
        << bad->Msg;
  }
}

}  // namespace
