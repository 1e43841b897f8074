#include <array>

#include "model/model.h"
#include "platform/json/proto.h"
#include "platform/json/reader.h"

namespace model {

namespace json = platform::json;
namespace errors = platform::errors;

namespace {

using namespace std::string_view_literals;

constexpr std::array kResponseKeys{"user"sv, "message"sv, "action"sv, "confirmation"sv};
constexpr std::array kActionKeys{"output"sv, "input"sv, "timeout"sv};
constexpr std::array kConfirmationKeys{"code"sv, "confirmed"sv};

errors::Error readAction(json::Reader& r, json::Value v, Action& out) {
  return r.Object(v, "model.Action", kActionKeys, [&](size_t i, json::Value f) -> errors::Error {
    switch (i) {
      case 0:
        return r.String(f, out.Output);
      case 1:
        return r.String(f, out.Input);
      default: {
        std::int64_t ns = out.Timeout.count();
        if (auto err = r.Int(f, ns)) return err;
        out.Timeout = std::chrono::nanoseconds(ns);
        return {};
      }
    }
  });
}

errors::Error readConfirmation(json::Reader& r, json::Value v, Confirmation& out) {
  return r.Object(v, "model.Confirmation", kConfirmationKeys,
                  [&](size_t i, json::Value f) -> errors::Error {
                    if (i == 0) return r.String(f, out.Code);
                    return r.Bool(f, out.Confirmed);
                  });
}

// null makes the part absent; a value fills the part there is (a repeated key merges into it) or
// a new one.
template <typename T, typename Fn>
errors::Error readOptional(json::Value v, std::optional<T>& out, Fn&& read) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return read(v, *out);
}

}  // namespace

errors::Error Unmarshal(std::string_view data, AccessResponse& out) {
  json::Options opts;
  opts.disallowUnknownFields = true;
  auto doc = json::Parse(data, opts);
  if (!doc) return doc.error();
  json::Reader r(opts);
  // Filled apart so that a failed decoding never leaves a half-read answer (an action, say) behind.
  AccessResponse got;
  auto err = r.Object(
      doc->Root(), "model.AccessResponse", kResponseKeys,
      [&](size_t i, json::Value f) -> errors::Error {
        switch (i) {
          case 0:
            return readOptional(f, got.User, [&](json::Value v, Quorix::model::User& u) {
              return json::ReadMessage(r, v, u);
            });
          case 1:
            return r.String(f, got.Message);
          case 2:
            return readOptional(f, got.Action,
                                [&](json::Value v, Action& a) { return readAction(r, v, a); });
          default:
            return readOptional(f, got.Confirmation, [&](json::Value v, Confirmation& c) {
              return readConfirmation(r, v, c);
            });
        }
      });
  if (err) return err;
  out = std::move(got);
  return {};
}

}  // namespace model
