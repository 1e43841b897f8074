#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/file_test_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using platform::log::testing::FileOutputTest;

TEST_F(FileOutputTest, NameWithoutDot) {
  log::FileOutput out({dir_ + "/trace", 0, 0});
  out.Write(entry("x"));
  EXPECT_TRUE(fs::exists(dir_ + "/trace." + log::LocalDate()));
  expectLink("trace", "trace." + log::LocalDate());
}

TEST_F(FileOutputTest, DotInFolderIsNotTheExtension) {
  fs::create_directories(dir_ + "/v1.2");
  log::FileOutput out({dir_ + "/v1.2/app", 0, 0});
  out.Write(entry("x"));
  EXPECT_TRUE(fs::exists(dir_ + "/v1.2/app." + log::LocalDate()));
}

TEST_F(FileOutputTest, RotationKeepsAppendingSameDayAndPrunesOldest) {
  touchOld("error.2023-01-01.log", 5000);
  touchOld("error.2023-01-02.log.gz", 4000);
  touchOld("error.2023-01-03.log", 3000);
  touchOld("error.error.log", 6000);       // never pruned
  touchOld("other.2023-01-01.log", 6000);  // another stem
  touchOld("error.2023-01-04.txt", 6000);  // another extension

  log::FileOutput out({dir_ + "/error.log", 100, 1});
  std::string msg(60, 'x');  // each line is over 100 bytes: every write rotates
  for (int i = 0; i < 5; ++i) out.Write(entry(msg));
  out.WaitMaintenance();

  std::string dated = "error." + log::LocalDate() + ".log";
  EXPECT_EQ(names(), withLink({dated, "error.2023-01-03.log", "error.error.log",
                               "other.2023-01-01.log", "error.2023-01-04.txt"},
                              "error.log"));
  // Same day: the same file received all five lines.
  auto text = read(dir_ + "/" + dated);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  expectLink("error.log", dated);
}

TEST_F(FileOutputTest, ZeroBackupsKeepsOnlyNewest) {
  touchOld("error.2023-01-01.log", 5000);
  touchOld("error.2023-01-02.log", 4000);
  log::FileOutput out({dir_ + "/error.log", 100, 0});
  out.Write(entry(std::string(100, 'y')));
  out.WaitMaintenance();
  std::string dated = "error." + log::LocalDate() + ".log";
  EXPECT_EQ(names(), withLink({dated}, "error.log"));
  expectLink("error.log", dated);
  EXPECT_NE(read(dir_ + "/" + dated).find(std::string(100, 'y')), std::string::npos);
}

// Files that look newer than the one being written (the clock was set back, or they were copied
// in) are pruned before it: the file in use is never removed under its writer.
TEST_F(FileOutputTest, PruningNeverRemovesTheFileInUse) {
  for (int backups : {0, 1}) {
    SCOPED_TRACE(backups);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    touchOld("error.2030-01-01.log", -5000);  // "in the future"
    touchOld("error.2030-01-02.log", -6000);
    log::FileOutput out({dir_ + "/error.log", 100, backups});
    out.Write(entry(std::string(100, 'y')));
    out.WaitMaintenance();
    std::string dated = "error." + log::LocalDate() + ".log";
    std::set<std::string> want{dated};
    if (backups == 1) want.insert("error.2030-01-02.log");  // the newest of the others
    EXPECT_EQ(names(), withLink(want, "error.log"));
    out.Write(entry("after the rotation"));
    EXPECT_NE(read(dir_ + "/" + dated).find("after the rotation"), std::string::npos);
  }
}

TEST_F(FileOutputTest, NoRotationBelowThresholdOrWhenDisabled) {
  touchOld("error.2023-01-01.log", 5000);
  {
    log::FileOutput small({dir_ + "/error.log", 10000, 0});
    small.Write(entry("short"));
    small.WaitMaintenance();
  }
  {
    log::FileOutput never({dir_ + "/error.log", 0, 0});
    for (int i = 0; i < 50; ++i) never.Write(entry(std::string(100, 'z')));
    never.WaitMaintenance();
  }
  EXPECT_TRUE(fs::exists(dir_ + "/error.2023-01-01.log"));
}

TEST_F(FileOutputTest, CounterStartsAtExistingSize) {
  std::string dated = dir_ + "/error." + log::LocalDate() + ".log";
  std::ofstream(dated) << std::string(90, 'p') << "\n";
  touchOld("error.2023-01-01.log", 5000);
  log::FileOutput out({dir_ + "/error.log", 100, 0});
  out.Write(entry("s"));  // 91 + this line > 100: rotation, and so pruning
  out.WaitMaintenance();
  EXPECT_FALSE(fs::exists(dir_ + "/error.2023-01-01.log"));
}

TEST_F(FileOutputTest, UnwritableFolderLosesEntriesWithoutCrashing) {
  std::ofstream(dir_ + "/afile") << "x";
  log::FileOutput out({dir_ + "/afile/sub/error.log", 100, 1});
  for (int i = 0; i < 3; ++i) out.Write(entry("lost"));
  EXPECT_FALSE(fs::exists(dir_ + "/afile/sub"));
}

TEST_F(FileOutputTest, ConcurrentWritersProduceWholeLines) {
  log::FileOutput out({dir_ + "/error.log", 4096, 3});
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string msg = "task-" + std::to_string(t) + std::string(static_cast<size_t>(t) * 37, 'm');
      for (int i = 0; i < kEach; ++i) out.Write(entry(msg));
    });
  }
  for (auto& th : threads) th.join();
  out.WaitMaintenance();
  auto text = read(dir_ + "/error." + log::LocalDate() + ".log");
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    auto at = line.find("\"message\":\"task-");
    ASSERT_NE(at, std::string::npos) << line;
    int t = line[at + 16] - '0';
    ASSERT_EQ(line.size() - (at + 16 + 1 + 2), static_cast<size_t>(t) * 37) << line;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
