// The OpenAPI document against the router: every route in it and nothing else, and the example
// answers as the handlers write them.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "api/handlers.h"
#include "pkg/server/auth.h"
#include "platform/http/message.h"
#include "platform/http/url.h"

namespace {

namespace http = platform::http;

const rapidjson::Document& document() {
  static const rapidjson::Document doc = [] {
    std::ifstream in(OSTREL_OPENAPI_DOCUMENT);
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document d;
    d.Parse(text.str().c_str());
    if (d.HasParseError()) {
      ADD_FAILURE() << OSTREL_OPENAPI_DOCUMENT << ": "
                    << rapidjson::GetParseError_En(d.GetParseError()) << " at "
                    << d.GetErrorOffset();
      d.SetObject();
    }
    return d;
  }();
  return doc;
}

// (method in capitals, path) -> operationId, for every operation of the document.
std::map<std::pair<std::string, std::string>, std::string> documentOperations() {
  std::map<std::pair<std::string, std::string>, std::string> out;
  const auto& doc = document();
  if (!doc.HasMember("paths") || !doc["paths"].IsObject()) return out;
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  for (const auto& path : doc["paths"].GetObject()) {
    for (const auto& op : path.value.GetObject()) {
      std::string method = op.name.GetString();
      if (!kMethods.contains(method)) continue;  // parameters, summary, ...
      for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string id = op.value.HasMember("operationId") && op.value["operationId"].IsString()
                           ? op.value["operationId"].GetString()
                           : "";
      out[{method, path.name.GetString()}] = id;
    }
  }
  return out;
}

TEST(OpenAPI, IsVersion3_0) {
  const auto& doc = document();
  ASSERT_TRUE(doc.HasMember("openapi") && doc["openapi"].IsString());
  EXPECT_EQ(std::string(doc["openapi"].GetString()).substr(0, 4), "3.0.");
}

TEST(OpenAPI, DescribesExactlyTheRoutesServed) {
  std::map<std::pair<std::string, std::string>, std::string> served;
  for (const auto& r : api::RouteTable()) served[{r.method, r.path}] = r.name;
  const auto documented = documentOperations();
  for (const auto& [route, name] : served) {
    auto it = documented.find(route);
    if (it == documented.end()) {
      ADD_FAILURE() << "served but not documented: " << route.first << " " << route.second;
      continue;
    }
    EXPECT_EQ(it->second, name) << "operationId of " << route.first << " " << route.second;
  }
  for (const auto& [route, id] : documented) {
    EXPECT_TRUE(served.contains(route))
        << "documented but not served: " << route.first << " " << route.second;
  }
}

// The JSON example of one response of the document, compact, with the handlers' line end.
std::string example(const rapidjson::Value& response) {
  const auto& content = response["content"];
  for (const auto& media : content.GetObject()) {
    if (!media.value.HasMember("example")) continue;
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    media.value["example"].Accept(w);
    return std::string(out.GetString()) + "\n";
  }
  return "";
}

TEST(OpenAPI, ExamplesAreTheAnswersWritten) {
  const auto& doc = document();
  ASSERT_TRUE(doc.HasMember("paths") && doc.HasMember("components"));
  struct Case {
    const char* name;
    const rapidjson::Value* response;
    int status;
    std::function<void(http::ResponseWriter&)> write;
  } cases[] = {
      {"ping", &doc["paths"]["/api/status/ping"]["get"]["responses"]["200"], 200,
       [](http::ResponseWriter& w) {
         http::Request r;
         r.Method = "GET";
         r.Target = "/api/status/ping";
         ASSERT_FALSE(http::ParseRequestURI(r.Target, r.Url));
         api::NewRouter().ServeHTTP(w, r);
       }},
      {"unauthorized", &doc["components"]["responses"]["Unauthorized"], 401,
       [](http::ResponseWriter& w) { server::WriteUnauthorized(w, server::Credentials::Invalid); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseWriter w;
    c.write(w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), example(*c.response));
    ASSERT_TRUE((*c.response)["content"].HasMember(w.SentHeader().Get("Content-Type").c_str()))
        << "no media type " << w.SentHeader().Get("Content-Type");
  }
}

}  // namespace
