
#include <fmt/format.h>

#include "Quorix/model/records.h"
#include "model/model.h"

namespace model {

namespace {

std::string text(std::string_view s) { return records::Quote(s); }

// "4s", "0.25s", "-1.000000001s", "0s".
std::string duration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  unsigned long long abs =
      ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out = ns < 0 ? "-" : "";
  out += std::to_string(abs / 1'000'000'000ULL);
  if (unsigned long long frac = abs % 1'000'000'000ULL) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  return out + 's';
}

std::string time(const Time& t) {
  if (auto s = FormatTime(t)) return *s;
  // Out of the writable range: the raw count still identifies the moment.
  return fmt::format("@{}.{:09}", t.Seconds.time_since_epoch().count(), t.Nanos.count());
}

std::string number(float v) {
  std::string out;
  if (platform::json::AppendFloat(out, v)) return fmt::format("{}", v);  // NaN, Inf
  return out;
}

template <typename T>
std::string optional(const std::optional<T>& v) {
  return v ? DebugText(*v) : "<nil>";
}

std::string list(const std::optional<std::vector<IOAssociation>>& v) {
  if (!v) return "<nil>";
  std::string out = "[";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) out += ' ';
    out += DebugText((*v)[i]);
  }
  return out + "]";
}

}  // namespace

std::string DebugText(const AccessRequest& v) {
  return "{SerialNumber:" + text(v.SerialNumber) +
         " Identification:" + records::DebugText(v.Identification) +
         " Workcode:" + std::to_string(v.Workcode) + " InOut:" + records::EnumName(v.InOut) +
         " Timestamp:" + time(v.Timestamp) + "}";
}

std::string DebugText(const AccessResponse& v) {
  return "{User:" + (v.User ? records::DebugText(*v.User) : std::string("<nil>")) +
         " Message:" + text(v.Message) + " Action:" + optional(v.Action) +
         " Confirmation:" + optional(v.Confirmation) + "}";
}

std::string DebugText(const Action& v) {
  return "{Output:" + text(v.Output) + " Input:" + text(v.Input) +
         " Timeout:" + duration(v.Timeout) + "}";
}

std::string DebugText(const Confirmation& v) {
  return "{Code:" + text(v.Code) + " Confirmed:" + (v.Confirmed ? "true" : "false") + "}";
}

std::string DebugText(const StatusRequest& v) {
  return "{SerialNumber:" + text(v.SerialNumber) + " Model:" + text(v.Model) +
         " Version:" + text(v.Version) + " Uptime:" + duration(v.Uptime) +
         " Temperature:" + number(v.Temperature) + " Ip:" + text(v.Ip) +
         " Timestamp:" + time(v.Timestamp) + " IOActions:" + optional(v.IOActions) + "}";
}

std::string DebugText(const IOActions& v) {
  return "{Inputs:" + list(v.Inputs) + " Outputs:" + list(v.Outputs) + "}";
}

std::string DebugText(const IOAssociation& v) {
  return "{Name:" + text(v.Name) + " IO:" + text(v.IO) + "}";
}

}  // namespace model
