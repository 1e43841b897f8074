#include "pkg/controller/offline.h"

#include <cstdint>
#include <utility>

#include "pkg/controller/mask.h"
#include "pkg/observe/observe.h"
#include "pkg/observe/role.h"
#include "platform/log/log.h"
#include "platform/text/duration.h"

namespace controller {

namespace {

namespace errors = platform::errors;
namespace log = platform::log;

std::string keyOf(int direction, std::string_view code) {
  std::string key(1, static_cast<char>('0' + direction));
  key += code;
  return key;
}

bool startsWith(const errors::Error& e, std::string_view what) {
  return e && e.Text().starts_with(what);
}

}  // namespace

OfflineSettings LoadOfflineSettings(const platform::toml::Loader& settings,
                                    config::Fallbacks& fallbacks) {
  OfflineSettings s;
  auto shown = [&](std::string_view key) {
    const platform::toml::Value* v = settings.Get(key);
    return v ? config::ValueText(*v) : std::string();
  };
  constexpr std::string_view kTTLAllowed =
      "a duration such as \"10m\", \"90s\" or \"1h30m\" (units ns, us, ms, s, m, h); \"0s\": off";
  auto badTTL = [&](const errors::Error& err) {
    fallbacks.push_back({"offline.grant_ttl", shown("offline.grant_ttl"),
                         errors::Wrap("offline.grant_ttl", err), std::string(kTTLAllowed),
                         "0s (off)"});
  };

  std::string ttl = "0s";
  if (auto err = settings.Decode("offline.grant_ttl", ttl)) {
    badTTL(err);
  } else if (auto d = platform::text::ParseDuration(ttl); !d) {
    badTTL(d.error());
  } else {
    s.grantTTL = *d;
  }

  std::int64_t maxCodes = static_cast<std::int64_t>(s.maxCodes);
  constexpr std::string_view kMaxAllowed = "a whole number of codes, at least 1";
  auto badMax = [&](const errors::Error& err) {
    fallbacks.push_back(
        {"offline.max_codes", shown("offline.max_codes"), err, std::string(kMaxAllowed), "10000"});
  };
  if (auto err = settings.Decode("offline.max_codes", maxCodes)) {
    badMax(errors::Wrap("offline.max_codes", err));
  } else if (maxCodes < 1) {
    badMax(errors::Newf("offline.max_codes: %d is too small", maxCodes));
  } else {
    s.maxCodes = static_cast<std::size_t>(maxCodes);
  }
  return s;
}

OfflineSettings LoadOfflineSettings(const platform::toml::Loader& settings) {
  config::Fallbacks fallbacks;
  OfflineSettings s = LoadOfflineSettings(settings, fallbacks);
  for (const auto& f : fallbacks) {
    log::Error()
        .Err(f.err)
        .Str("allowed", f.allowed)
        .Str("used", f.used)
        .Msg("bad offline setting");
  }
  return s;
}

OfflineGrants::OfflineGrants(std::chrono::nanoseconds ttl, std::size_t maxCodes, Clock now)
    : ttl_(ttl), maxCodes_(maxCodes < 1 ? 1 : maxCodes), now_(std::move(now)) {}

bool OfflineGrants::expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
  return now < e.at || now - e.at >= ttl_;
}

void OfflineGrants::erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

void OfflineGrants::Granted(int direction, std::string_view code) {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return;
  // The clock is read under the lock: a time taken before another task's newer grant would make
  // that grant look stamped in the future, which counts as a clock set back and drops it.
  std::lock_guard lk(mu_);
  const auto now = now_();
  // The oldest grants are in front: the ones past their time go first, then any the bound needs.
  while (!order_.empty() && expired(order_.front(), now)) erase(order_.front().key);
  std::string key = keyOf(direction, code);
  erase(key);
  while (order_.size() >= maxCodes_) erase(order_.front().key);
  order_.push_back({key, now});
  index_.emplace(std::move(key), std::prev(order_.end()));
  observe::OfflineCacheSize(order_.size());
}

void OfflineGrants::Refused(std::string_view code) {
  std::lock_guard lk(mu_);
  for (int direction : {1, 2}) erase(keyOf(direction, code));
  observe::OfflineCacheSize(order_.size());
}

bool OfflineGrants::Lookup(int direction, std::string_view code) {
  std::lock_guard lk(mu_);
  const auto now = now_();
  auto it = index_.find(keyOf(direction, code));
  if (it == index_.end()) return false;
  if (!expired(*it->second, now)) return true;
  order_.erase(it->second);
  index_.erase(it);
  observe::OfflineCacheSize(order_.size());
  return false;
}

std::size_t OfflineGrants::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

std::shared_ptr<OfflineGrants> NewOfflineGrants(const OfflineSettings& settings) {
  if (settings.grantTTL <= std::chrono::nanoseconds::zero()) return nullptr;
  return std::make_shared<OfflineGrants>(settings.grantTTL, settings.maxCodes);
}

bool Unreachable(const errors::Error& err) {
  // The access request wraps the transport's error, whose own first word tells where it failed:
  // "can't send request" (no connection, no answer in time) or "can't read body" (the answer cut
  // off or too large). "can't create request" is an address that never made a request.
  if (!startsWith(err, "can't send request: ")) return false;
  const errors::Error transport = err.get()->Unwrap();
  if (startsWith(transport, "can't send request: ")) return true;
  if (!startsWith(transport, "can't read body: ")) return false;
  // Too large is an answer the server did give, only not one the controller takes.
  return !startsWith(transport.get()->Unwrap(), "answer body larger than ");
}

bool GrantOffline(OfflineGrants* grants, int direction, const std::string& code,
                  const errors::Error& err) {
  if (!grants || !Unreachable(err) || !grants->Lookup(direction, code)) return false;
  const std::string_view role = observe::RoleName(observe::RoleOf(direction));
  log::Warn()
      .Str("code", MaskCode(code))
      .Str("role", role)
      .Int("direction", direction)
      .Err(err)
      .Msg("offline grant");
  observe::OfflineGrant(role);
  return true;
}

}  // namespace controller
