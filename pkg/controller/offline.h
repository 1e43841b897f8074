// Grants the events server gave, kept for a while so that the door keeps opening for the same codes
// while the events server cannot be reached. Memory only: a restart starts empty. Its size is
// reported to observe (the metric ostrel_offline_cache_entries) whenever it changes.
//
//   auto grants =
//   controller::NewOfflineGrants(controller::LoadOfflineSettings(config::Settings()));
//   grants->Granted(1, code);            // the events server granted code at the entry
//   ...                                  // the next request fails to reach it:
//   if (grants->Lookup(1, code)) ...     // granted within the TTL: may pass offline
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/config/fallback.h"
#include "platform/errors/errors.h"
#include "platform/toml/loader.h"

namespace controller {

struct OfflineSettings {
  // How long after the events server's grant a code may pass without it; zero: never (off).
  std::chrono::nanoseconds grantTTL{0};
  // Codes kept at most; beyond, the least recently granted one goes.
  std::size_t maxCodes = 10000;
};

// The [offline] table (grant_ttl, max_codes). A bad value writes an error entry naming the key and
// what it takes, and its default stays: offline grants off, 10000 codes.
OfflineSettings LoadOfflineSettings(const platform::toml::Loader& settings);
// The same decisions, each bad value added to fallbacks instead of logged.
OfflineSettings LoadOfflineSettings(const platform::toml::Loader& settings,
                                    config::Fallbacks& fallbacks);

class OfflineGrants {
 public:
  // Steady by type: a wall clock set back must never make an old grant young again.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  OfflineGrants(std::chrono::nanoseconds ttl, std::size_t maxCodes,
                Clock now = &std::chrono::steady_clock::now);

  // The events server granted code in direction (1 entry, 2 exit) just now.
  void Granted(int direction, std::string_view code);
  // The events server refused code: it is forgotten in both directions.
  void Refused(std::string_view code);
  // True when the events server granted code in direction less than the TTL ago. A clock that
  // reads earlier than the grant (set back) counts as expired.
  bool Lookup(int direction, std::string_view code);
  std::size_t Size() const;

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point at;
  };
  bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const;
  void erase(const std::string& key);

  const std::chrono::nanoseconds ttl_;
  const std::size_t maxCodes_;
  const Clock now_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest grant first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The cache for settings, or nullptr when offline grants are off.
std::shared_ptr<OfflineGrants> NewOfflineGrants(const OfflineSettings& settings);

// True when err is a request that did not reach the events server or got no whole answer in time
// (no connection, a time-out, a body cut off). False for everything the server did answer: an
// answer that does not decode, one too large to read, and for a request never made (an address
// that is no URL).
bool Unreachable(const platform::errors::Error& err);

// After a failed access request: true when code may pass in direction anyway, because err says the
// events server was unreachable and grants holds a fresh grant of code there. Then writes the warn
// entry "offline grant" (masked code, role, direction, the request's error) and counts it.
bool GrantOffline(OfflineGrants* grants, int direction, const std::string& code,
                  const platform::errors::Error& err);

}  // namespace controller
