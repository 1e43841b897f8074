/*
 * Keeps an in-memory count of entries and exits for each identifier, and checks users found in an
 * attached store. Enter, Exit and Register fetch or create the identifier's record through
 * loadOrStore, which holds its shard's lock only to find or insert. They then hold the record's
 * own mutex for the whole read-test-update. For non-administrators a passage is refused when the
 * given date is not today's local date, and an entry is also refused once the count has reached
 * the limit. RecordUid looks a user up by code among all users listed from the process-wide store,
 * and RecordUser checks that the user is enabled and inside its start and end dates.
 */
#include "pkg/access/access.h"

#include <functional>

#include "Quorix/model/records.h"
#include "platform/log/log.h"
#include "platform/text/time.h"

namespace pkg::access {
namespace log = platform::log;
namespace text = platform::text;

namespace errors = platform::errors;

const errors::Error ErrDateOutOfRange = errors::New("date out of range");
const errors::Error ErrReachedMaximumEntries = errors::New("reached the maximum number of entries");

namespace {

std::mutex gStoreMu;
std::shared_ptr<UserStore> gStore;

// Returns a copy of the handle, so the store stays alive for the caller even if AttachUserStore
// replaces it in the meantime.
std::shared_ptr<UserStore> userStore() {
  std::lock_guard lk(gStoreMu);
  return gStore;
}

// year-month-day of t in its own zone.
std::string day(const Time& t) {
  // Floored to whole seconds so that times before 1970 land on the right day.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.at);
  // A plain cast would truncate toward zero: half a second before the epoch would become 0 and
  // land on 1970-01-01 instead of 1969-12-31.
  return text::DateText(text::LocalDay(secs, t.offset));
}

// The day test: the given date falls on today's local date. Empty when it passes, else the text
// naming both days.
std::string dayMismatch(const Time& date) {
  // Today is taken with the machine's offset and the given date with its own offset, so the same
  // instant can fall on different dates.
  std::string today = day(Now());
  std::string given = day(date);
  if (today == given) return {};
  return "date is not valid should be " + today + ", not " + given;
}

// Logs the record as it stands before this call changes it.
log::Event& begin(log::Event& e, const Access& r) {
  return e.Str("Uid", r.Uid)
      .Int("TotalEntries", r.TotalEntries)
      .Time("Date", r.Date.at, r.Date.offset)
      .Bool("isAdmin", r.isAdmin);
}

}  // namespace

Time Now() {
  auto now = std::chrono::system_clock::now();
  // The offset is looked up for the current second, floored in the same way as in day.
  return {now, text::LocalOffset(std::chrono::floor<std::chrono::seconds>(now))};
}

void AttachUserStore(std::shared_ptr<UserStore> store) {
  std::lock_guard lk(gStoreMu);
  gStore = std::move(store);
}

std::shared_ptr<access::entry> access::loadOrStore(const std::string& uid, Time date,
                                                   std::int64_t total, bool isAdmin) {
  // The same uid always hashes to the same shard. The shard lock is held only for the lookup or
  // insertion, and the returned shared_ptr keeps the entry alive after that lock is released.
  shard& s = shards_[std::hash<std::string>{}(uid) % kShards];
  std::lock_guard lk(s.mu);
  auto& slot = s.m[uid];
  if (!slot) {
    slot = std::make_shared<entry>();
    // Only the first call for a uid stores TotalEntries, Date and isAdmin. Later calls pass values
    // that are not stored, so the limit checked is always the first one given.
    slot->rec = Access{uid, total, 0, date, isAdmin, InOut::None};
  }
  return slot;
}

bool access::Snapshot(const std::string& uid, Access& out) const {
  const shard& s = shards_[std::hash<std::string>{}(uid) % kShards];
  std::shared_ptr<entry> e;
  {
    std::lock_guard lk(s.mu);
    auto it = s.m.find(uid);
    if (it == s.m.end()) return false;
    e = it->second;
  }
  // The shard lock was already released above, so this function never holds both locks at once.
  std::lock_guard lk(e->mu);
  out = e->rec;
  return true;
}

errors::Error access::Register(const std::string& uid, Time date, std::int64_t total,
                               bool isAdmin) {
  auto e = loadOrStore(uid, date, total, isAdmin);
  std::lock_guard lk(e->mu);
  Access& r = e->rec;
  // Administrators skip the date and limit checks and are counted on every call. Unlike in Enter,
  // the limit here applies whatever the last direction was.
  if (!isAdmin) {
    if (auto why = dayMismatch(date); !why.empty()) return errors::New(why);
    if (r.Entries >= r.TotalEntries) {
      return errors::New("user has reached the maximum number of entries");
    }
  }
  ++r.Entries;
  return {};
}

errors::Error access::Enter(const std::string& uid, Time date, std::int64_t total, bool isAdmin,
                            bool count) {
  auto e = loadOrStore(uid, date, total, isAdmin);
  std::lock_guard lk(e->mu);
  Access& r = e->rec;
  auto entry = log::Info();
  begin(entry, r);
  if (isAdmin) {
    ++r.Entries;
    r.InOut = InOut::In;
    entry.Int("Entries", r.Entries).Int("InOut", 1).Msg("Admin entered");
    return {};
  }
  if (auto why = dayMismatch(date); !why.empty()) {
    entry.Str("error", why).Msg("date out of range");
    return ErrDateOutOfRange;
  }
  // The limit applies only while the last passage was In. With TotalEntries 1, a second Enter is
  // refused; after an Exit drops Entries to 0 and sets Out, the next Enter passes.
  if (r.InOut == InOut::In && r.Entries >= r.TotalEntries) {
    entry
        .Str("error",
             "user has reached the maximum number of entries: " + std::to_string(r.TotalEntries))
        .Msg("reached the maximum number of entries");
    return ErrReachedMaximumEntries;
  }
  // When count is false the date and limit checks still run, but the record stays unchanged.
  if (count) {
    ++r.Entries;
    r.InOut = InOut::In;
    entry.Int("Entries", r.Entries).Int("InOut", 1).Msg("User entered");
  }
  return {};
}

errors::Error access::Exit(const std::string& uid, Time date, std::int64_t total, bool isAdmin,
                           bool count) {
  auto e = loadOrStore(uid, date, total, isAdmin);
  std::lock_guard lk(e->mu);
  Access& r = e->rec;
  auto entry = log::Info();
  begin(entry, r);
  if (isAdmin) {
    --r.Entries;  // an administrator's count may go below zero
    r.InOut = InOut::Out;
    entry.Int("Entries", r.Entries).Int("InOut", 2).Msg("Admin exited");
    return {};
  }
  if (auto why = dayMismatch(date); !why.empty()) {
    entry.Str("error", why).Msg("date out of range");
    return ErrDateOutOfRange;
  }
  if (count) {
    // A user's count is clamped at zero, so an exit without a matching entry leaves 0.
    if (--r.Entries < 0) r.Entries = 0;
    r.InOut = InOut::Out;
    entry.Int("Entries", r.Entries).Int("InOut", 2).Msg("User exited");
  }
  return {};
}

errors::Error access::CheckSmartQR(Quorix::model::Tag tag) {
  if (tag.type() == Quorix::model::TAG_TYPE_BARCODE_QR_CODE) return {};
  return errors::New("not smart qr");
}

errors::Result<std::string> access::Identify(Quorix::model::Credentials) { return std::string(); }

errors::Result<std::map<std::string, std::shared_ptr<Quorix::model::User>>> access::getUsers() {
  std::map<std::string, std::shared_ptr<Quorix::model::User>> users;
  auto store = userStore();
  // With no store attached, every user lookup fails with this error.
  if (!store) return errors::Fail(errors::New("database has not been instanciated"));
  Quorix::model::Query q;
  // 2147483647 is the largest 32-bit signed integer, so the query asks for as many users as that
  // limit allows.
  q.set_limit(2147483647);
  auto listed = store->List(q);
  if (!listed.has_value()) return errors::Fail(listed.error());
  for (auto& u : *listed) {
    // Null users are skipped, and when users share a code, the one listed last wins.
    if (u) users[u->code()] = u;
  }
  return users;
}

errors::Result<std::shared_ptr<Quorix::model::User>> access::getUser(const std::string& uid) {
  // Every lookup lists all users again. Because the map is keyed by code, uid is matched against
  // the users' codes.
  auto users = getUsers();
  if (!users.has_value()) return errors::Fail(errors::Wrap("error getting users", users.error()));
  auto it = users->find(uid);
  if (it == users->end()) return errors::Fail(errors::New("user not registered"));
  return it->second;
}

errors::Error access::RecordUid(const std::string& uid) {
  auto user = getUser(uid);
  if (!user.has_value()) return errors::Wrap("error searching user", user.error());
  // The pointer is never null, because getUsers stores only non-null users.
  return RecordUser(**user);
}

errors::Error access::RecordUser(const Quorix::model::User& user) {
  if (!user.enabled()) return errors::New("user is not enabled");
  auto now = records::FromTime(std::chrono::system_clock::now());
  // Comparing (seconds, nanos) pairs orders timestamps by their seconds first, then by the
  // fraction.
  auto secondsOf = [](const google::protobuf::Timestamp& t) {
    return std::pair(t.seconds(), t.nanos());
  };
  // A missing or invalid start date sets no bound, and a start equal to now counts as active;
  // likewise, an end equal to now still passes.
  if (user.has_date_start() && records::Valid(&user.date_start()) &&
      secondsOf(user.date_start()) > secondsOf(now)) {
    return errors::New("user is not active");
  }
  if (user.has_date_end() && records::Valid(&user.date_end()) &&
      secondsOf(user.date_end()) < secondsOf(now)) {
    return errors::New("user is expired");
  }
  return {};
}

}  // namespace pkg::access
