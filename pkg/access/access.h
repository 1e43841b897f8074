// Local accounting of entries and exits per identifier, and validity checks of tags and users.
// The namespace carries the folder's full name: a bare "access" would clash with POSIX access().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Quorix/model/credentials.pb.h"
#include "Quorix/model/query.pb.h"
#include "Quorix/model/tag.pb.h"
#include "Quorix/model/user.pb.h"
#include "platform/errors/result.h"

namespace pkg::access {

// Compared by identity.
extern const platform::errors::Error ErrDateOutOfRange;  // "date out of range"
extern const platform::errors::Error
    ErrReachedMaximumEntries;  // "reached the maximum number of entries"

// A point in time with the zone it was given in (seconds east of UTC).
struct Time {
  std::chrono::system_clock::time_point at;
  int offset = 0;
};
// The current time in the machine's local zone.
Time Now();

// Direction of the last recorded passage.
enum class InOut : std::int32_t { None = 0, In = 1, Out = 2 };

// The record kept per identifier.
struct Access {
  std::string Uid;
  std::int64_t TotalEntries = 0;
  std::int64_t Entries = 0;
  Time Date;
  bool isAdmin = false;
  ::pkg::access::InOut InOut = ::pkg::access::InOut::None;
};

class Accesser {
 public:
  virtual ~Accesser() = default;
  virtual platform::errors::Error Enter(const std::string& uid, Time date, std::int64_t total,
                                        bool isAdmin, bool count) = 0;
  virtual platform::errors::Error Exit(const std::string& uid, Time date, std::int64_t total,
                                       bool isAdmin, bool count) = 0;
  virtual platform::errors::Error Register(const std::string& uid, Time date, std::int64_t total,
                                           bool isAdmin) = 0;
};

// A datastore of users, listed by a query. Nothing attaches one in this system.
class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual platform::errors::Result<std::vector<std::shared_ptr<Quorix::model::User>>> List(
      const Quorix::model::Query& query) = 0;
};
// The process-wide user store handle (empty unless attached).
void AttachUserStore(std::shared_ptr<UserStore> store);

// The accounting object. Ready for use when constructed; records are never removed.
class access final : public Accesser {
 public:
  platform::errors::Error Enter(const std::string& uid, Time date, std::int64_t total, bool isAdmin,
                                bool count) override;
  platform::errors::Error Exit(const std::string& uid, Time date, std::int64_t total, bool isAdmin,
                               bool count) override;
  platform::errors::Error Register(const std::string& uid, Time date, std::int64_t total,
                                   bool isAdmin) override;

  platform::errors::Error CheckSmartQR(Quorix::model::Tag tag);
  platform::errors::Result<std::string> Identify(Quorix::model::Credentials credentials);
  platform::errors::Error RecordUid(const std::string& uid);
  platform::errors::Error RecordUser(const Quorix::model::User& user);

  // A copy of the record kept for uid, if any.
  bool Snapshot(const std::string& uid, Access& out) const;

 private:
  struct entry {
    std::mutex mu;  // makes each call's read-test-update of the record one step
    Access rec;
  };
  // Load-or-store: the record under uid, created from the arguments when there is none yet.
  std::shared_ptr<entry> loadOrStore(const std::string& uid, Time date, std::int64_t total,
                                     bool isAdmin);
  platform::errors::Result<std::map<std::string, std::shared_ptr<Quorix::model::User>>> getUsers();
  platform::errors::Result<std::shared_ptr<Quorix::model::User>> getUser(const std::string& uid);

  // The map is split in shards so that different identifiers rarely share a lock.
  static constexpr size_t kShards = 16;
  struct shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<entry>> m;
  };
  shard shards_[kShards];
};

}  // namespace pkg::access
