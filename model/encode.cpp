#include "model/model.h"
#include "platform/json/proto.h"

namespace model {

namespace json = platform::json;
namespace errors = platform::errors;

namespace {

errors::Error writeTime(json::Writer& w, const Time& t) {
  auto text = FormatTime(t);
  if (!text) return text.error();
  w.String(*text);
  return {};
}

template <typename T>
errors::Error writeOptional(json::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.Null();
    return {};
  }
  return Write(w, *v);
}

errors::Error writeList(json::Writer& w, const std::optional<std::vector<IOAssociation>>& list) {
  if (!list) {
    w.Null();
    return {};
  }
  w.BeginArray();
  for (const auto& item : *list) {
    if (auto err = Write(w, item)) return err;
  }
  w.EndArray();
  return {};
}

}  // namespace

errors::Error Write(json::Writer& w, const AccessRequest& v) {
  w.BeginObject();
  w.Key("serialNumber");
  w.String(v.SerialNumber);
  w.Key("identification");
  if (auto err = json::WriteMessage(w, v.Identification)) return err;
  w.Key("workcode");
  w.Int(v.Workcode);
  w.Key("inOut");
  w.Int(static_cast<std::int32_t>(v.InOut));
  w.Key("ts");
  if (auto err = writeTime(w, v.Timestamp)) return err;
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const AccessResponse& v) {
  w.BeginObject();
  w.Key("user");
  if (v.User) {
    if (auto err = json::WriteMessage(w, *v.User)) return err;
  } else {
    w.Null();
  }
  w.Key("message");
  w.String(v.Message);
  w.Key("action");
  if (auto err = writeOptional(w, v.Action)) return err;
  w.Key("confirmation");
  if (auto err = writeOptional(w, v.Confirmation)) return err;
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const Action& v) {
  w.BeginObject();
  w.Key("output");
  w.String(v.Output);
  w.Key("input");
  w.String(v.Input);
  w.Key("timeout");
  w.Int(v.Timeout.count());
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const Confirmation& v) {
  w.BeginObject();
  w.Key("code");
  w.String(v.Code);
  w.Key("confirmed");
  w.Bool(v.Confirmed);
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const StatusRequest& v) {
  w.BeginObject();
  w.Key("serialNumber");
  w.String(v.SerialNumber);
  w.Key("model");
  w.String(v.Model);
  w.Key("version");
  w.String(v.Version);
  w.Key("uptime");
  w.Int(v.Uptime.count());
  w.Key("temperature");
  if (auto err = w.Float(v.Temperature)) return err;
  w.Key("ip");
  w.String(v.Ip);
  w.Key("ts");
  if (auto err = writeTime(w, v.Timestamp)) return err;
  w.Key("ioActions");
  if (auto err = writeOptional(w, v.IOActions)) return err;
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const IOActions& v) {
  w.BeginObject();
  w.Key("inputs");
  if (auto err = writeList(w, v.Inputs)) return err;
  w.Key("outputs");
  if (auto err = writeList(w, v.Outputs)) return err;
  w.EndObject();
  return {};
}

errors::Error Write(json::Writer& w, const IOAssociation& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("io");
  w.String(v.IO);
  w.EndObject();
  return {};
}

}  // namespace model
