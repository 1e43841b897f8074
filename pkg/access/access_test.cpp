/*
 * Tests the per-uid access records: Enter and Exit count entries against a total, refuse a date
 * that is not today's local day unless the user is an admin, and log each counted passage as one
 * JSON line. Register fixes a record's total on its first call. The fixture sends log output to a
 * capture at Info level in SetUp and clears it in TearDown, so each test reads its own last
 * captured line. The free-standing tests cover the tag, user and uid checks, the last one through
 * a user store attached for the whole process.
 */
#include "pkg/access/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log/log.h"
#include "platform/log/outputs.h"
#include "tests/support/log_capture.h"

namespace pkg::access {

namespace errors = platform::errors;

namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

using Capture = testsupport::LogCapture;

class AccessTest : public ::testing::Test {
 protected:
  // The capture becomes the only output, and Info level lets the passage messages through, so
  // Lines().back() is always the line of the call just made.
  void SetUp() override {
    cap = std::make_shared<Capture>();
    log::SetOutputs({cap});
    log::SetLevel(log::Level::Info);
  }
  // Drops the capture and raises the level back to Error so that later tests do not write into
  // this test's capture.
  void TearDown() override {
    log::SetOutputs({});
    log::SetLevel(log::Level::Error);
  }
  static Time today() { return Now(); }
  // Moves the instant back a day but keeps its offset, so its local date is the previous day.
  static Time yesterday() {
    Time t = Now();
    t.at -= 24h;
    return t;
  }
  // Fails the test when uid has no record, and then returns a default Access.
  Access rec(const std::string& uid) {
    Access a;
    EXPECT_TRUE(acc.Snapshot(uid, a));
    return a;
  }
  std::shared_ptr<Capture> cap;
  access acc;
};

TEST_F(AccessTest, EntryLimitOnlyAfterAnEntry) {
  // Total 0: the first entry passes (no direction yet), the second is refused.
  ASSERT_FALSE(acc.Enter("u1", today(), 0, false, true));
  EXPECT_EQ(rec("u1").Entries, 1);
  EXPECT_EQ(rec("u1").InOut, InOut::In);
  auto err = acc.Enter("u1", today(), 0, false, true);
  EXPECT_EQ(err, ErrReachedMaximumEntries) << "the fixed error, compared by identity";
  // The error text carries the total, here 0, and precedes the fixed message in the line.
  EXPECT_NE(
      cap->Lines().back().find("\"error\":\"user has reached the maximum number of entries: 0\","
                               "\"message\":\"reached the maximum number of entries\""),
      std::string::npos)
      << cap->Lines().back();
  // An exit brings the count back and the next entry passes again.
  ASSERT_FALSE(acc.Exit("u1", today(), 0, false, true));
  EXPECT_EQ(rec("u1").Entries, 0);
  EXPECT_EQ(rec("u1").InOut, InOut::Out);
  EXPECT_FALSE(acc.Enter("u1", today(), 0, false, true));
}

// An exit with no entry before it: a user's count stays at 0, an admin's goes down to -1, and the
// line shows InOut 2 for an exit.
TEST_F(AccessTest, ExitCountsFloorAtZeroExceptForAdmins) {
  struct Case {
    bool isAdmin;
    std::int64_t want;
    std::string message;
  } cases[] = {{false, 0, "User exited"}, {true, -1, "Admin exited"}};
  for (const auto& c : cases) {
    std::string uid = c.isAdmin ? "admin" : "user";
    ASSERT_FALSE(acc.Exit(uid, today(), 3, c.isAdmin, true));
    EXPECT_EQ(rec(uid).Entries, c.want) << uid;
    EXPECT_NE(cap->Lines().back().find("\"Entries\":" + std::to_string(c.want) +
                                       ",\"InOut\":2,\"message\":\"" + c.message + "\""),
              std::string::npos)
        << cap->Lines().back();
  }
}

TEST_F(AccessTest, DayTest) {
  auto err = acc.Enter("late", yesterday(), 5, false, true);
  EXPECT_EQ(err, ErrDateOutOfRange);
  // Only the prefix is checked: today's local date, then the start of the rejected date.
  auto want = "\"error\":\"date is not valid should be " + log::LocalDate() + ", not ";
  EXPECT_NE(cap->Lines().back().find(want), std::string::npos) << cap->Lines().back();
  EXPECT_NE(cap->Lines().back().find("\"message\":\"date out of range\""), std::string::npos);
  EXPECT_EQ(acc.Exit("late", yesterday(), 5, false, true), ErrDateOutOfRange);
  EXPECT_FALSE(acc.Enter("late-admin", yesterday(), 5, true, true)) << "admins skip the day test";
  EXPECT_NE(cap->Lines().back().find("\"message\":\"Admin entered\""), std::string::npos);

  auto reg = acc.Register("late-reg", yesterday(), 5, false);
  ASSERT_TRUE(reg);
  // Register builds a new error each time, so it differs by identity from ErrDateOutOfRange even
  // though its text starts the same; rfind(..., 0) == 0 tests the prefix.
  EXPECT_NE(reg, ErrDateOutOfRange) << "Register's errors are new each time";
  EXPECT_EQ(reg.Text().rfind("date is not valid should be " + log::LocalDate() + ", not ", 0), 0u);
}

TEST_F(AccessTest, DateInAnotherZoneUsesItsOwnDay) {
  // The same instant written in a zone where it is already another day fails the test.
  Time t = Now();
  // Moves the offset by a whole day, down when it is zero or positive and up when negative; for
  // example 7200 becomes -79200, so the local date is no longer today.
  t.offset += (t.offset >= 0 ? -1 : 1) * 24 * 3600;
  EXPECT_EQ(acc.Enter("zone", t, 5, false, true), ErrDateOutOfRange);
}

TEST_F(AccessTest, FirstCallFixesTheRecord) {
  // The first call creates the record with total 1 and one entry; the second, with total 10, is
  // refused because the stored total of 1 is kept.
  ASSERT_FALSE(acc.Register("r", today(), 1, false));
  auto err = acc.Register("r", today(), 10, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "user has reached the maximum number of entries");
  EXPECT_EQ(rec("r").TotalEntries, 1);
  EXPECT_FALSE(acc.Register("r", today(), 1, true)) << "admins pass the limit";
  EXPECT_EQ(rec("r").Entries, 2);
}

// With counting off, neither call logs or changes the counts, yet a record exists afterwards with
// InOut None, since rec expects Snapshot to find it.
TEST_F(AccessTest, UncountedPassageChangesNothingAndLogsNothing) {
  ASSERT_FALSE(acc.Enter("c", today(), 5, false, false));
  ASSERT_FALSE(acc.Exit("c", today(), 5, false, false));
  EXPECT_TRUE(cap->Lines().empty());
  EXPECT_EQ(rec("c").Entries, 0);
  EXPECT_EQ(rec("c").InOut, InOut::None);
}

TEST_F(AccessTest, EnterLogFields) {
  ASSERT_FALSE(acc.Enter("f", Now(), 7, false, true));
  const std::string l = cap->Lines().back();
  // The Date value is skipped between the two finds; only the fields around it are checked, in
  // this order.
  auto uid = l.find("\"Uid\":\"f\",\"TotalEntries\":7,\"Date\":\"");
  ASSERT_NE(uid, std::string::npos) << l;
  EXPECT_NE(l.find("\",\"isAdmin\":false,\"Entries\":1,\"InOut\":1,\"message\":\"User entered\"}"),
            std::string::npos)
      << l;
}

// 16 threads make 20 tries each, 320 in all, on one uid with a total of 5. Exactly 5 must pass, so
// the check and the increment happen together per uid. The entries on other uids, 16 each against
// 1000, must all pass in between.
TEST_F(AccessTest, ConcurrentEntriesNeverPassTheLimitTogether) {
  constexpr int kThreads = 16, kTries = 20, kTotal = 5;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kTries; ++k) {
        if (!acc.Enter("shared", today(), kTotal, false, true)) ++passed;
        EXPECT_FALSE(acc.Enter("other-" + std::to_string(k), today(), 1000, false, true));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, kTotal);
  EXPECT_EQ(rec("shared").Entries, kTotal);
}

// Only a QR tag passes CheckSmartQR. Identify on empty credentials gives a present but empty
// string, not an absent value.
TEST(Checks, SmartQR) {
  access acc;
  Quorix::model::Tag tag;
  tag.set_type(Quorix::model::TAG_TYPE_BARCODE_QR_CODE);
  EXPECT_FALSE(acc.CheckSmartQR(tag));
  tag.set_type(Quorix::model::TAG_TYPE_BARCODE);
  EXPECT_EQ(acc.CheckSmartQR(tag).Text(), "not smart qr");
  auto id = acc.Identify(Quorix::model::Credentials());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");
}

// The first case shows that the enabled flag is checked before the dates. The last two give a
// start or end that the check treats as invalid, and the check then skips that date instead of
// failing.
TEST(Checks, RecordUser) {
  access acc;
  auto at = [](std::int64_t seconds) {
    google::protobuf::Timestamp t;
    t.set_seconds(seconds);
    return t;
  };
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  struct Case {
    std::string name;
    bool enabled;
    std::optional<google::protobuf::Timestamp> start, end;
    std::string want;
  } cases[] = {
      {"disabled, dates in range", false, at(now - 100), at(now + 100), "user is not enabled"},
      {"enabled, no dates", true, {}, {}, ""},
      {"not started", true, at(now + 1000), {}, "user is not active"},
      {"expired", true, {}, at(now - 1000), "user is expired"},
      {"until 9999", true, at(0), at(253402300799), ""},
      {"invalid end is skipped", true, {}, at(253402300800), ""},
      {"invalid start is skipped", true, at(-62135596801), {}, ""},
  };
  for (const auto& c : cases) {
    Quorix::model::User u;
    u.set_enabled(c.enabled);
    if (c.start) *u.mutable_date_start() = *c.start;
    if (c.end) *u.mutable_date_end() = *c.end;
    auto err = acc.RecordUser(u);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

// Without a store the lookup fails with the wrapped store error. With one, the uid is matched
// against the codes of the listed users: C1 is found but disabled, and C2 is not registered.
TEST(Checks, UserLookupWithoutAndWithStore) {
  access acc;
  EXPECT_EQ(acc.RecordUid("x").Text(),
            "error searching user: error getting users: database has not been instanciated");

  struct Store : UserStore {
    Quorix::model::Query seen;
    errors::Result<std::vector<std::shared_ptr<Quorix::model::User>>> List(
        const Quorix::model::Query& q) override {
      seen = q;
      auto u = std::make_shared<Quorix::model::User>();
      u->set_code("C1");
      u->set_enabled(false);
      return std::vector<std::shared_ptr<Quorix::model::User>>{u};
    }
  };
  auto store = std::make_shared<Store>();
  AttachUserStore(store);
  EXPECT_EQ(acc.RecordUid("C1").Text(), "user is not enabled");
  EXPECT_EQ(store->seen.limit(), 2147483647u);
  EXPECT_EQ(acc.RecordUid("C2").Text(), "error searching user: user not registered");
  // The store is attached for the whole process, not to acc, so it must be detached for the tests
  // that follow.
  AttachUserStore(nullptr);
}

}  // namespace
}  // namespace pkg::access
