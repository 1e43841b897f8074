#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/log/outputs.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

namespace log = platform::log;

class FileOutputTest : public ::testing::Test {
 protected:
  static log::Entry entry(std::string_view msg) {
    log::Entry e;
    e.level = log::Level::Error;
    e.timeNs = 1685702964LL * 1000000000;
    e.task = 1;
    e.message = msg;
    return e;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An old log file with a given age, as earlier runs leave them.
  void touchOld(const std::string& name, int ageSeconds) {
    auto p = fs::path(dir_) / name;
    std::ofstream(p) << "old\n";
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= ageSeconds;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  testsupport::TempDir tmp_{"logtest"};
  std::string dir_ = tmp_.Path();
};

TEST_F(FileOutputTest, FirstWriteCreatesFolderDatedFileAndLink) {
  std::string folder = dir_ + "/a/b";
  log::FileOutput out({folder + "/error.log", 0, 0});
  EXPECT_FALSE(fs::exists(folder)) << "nothing is created before the first write";
  out.Write(entry("hello"));

  std::string dated = "error." + log::LocalDate() + ".log";
  ASSERT_TRUE(fs::exists(folder + "/" + dated));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + dated).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ASSERT_TRUE(fs::is_symlink(folder + "/error.log"));
  EXPECT_EQ(fs::read_symlink(folder + "/error.log").string(), dated);
  EXPECT_EQ(read(folder + "/error.log"), read(folder + "/" + dated));
  EXPECT_NE(read(folder + "/" + dated).find("\"message\":\"hello\"}\n"), std::string::npos);
}

TEST_F(FileOutputTest, NameWithoutDot) {
  log::FileOutput out({dir_ + "/trace", 0, 0});
  out.Write(entry("x"));
  EXPECT_TRUE(fs::exists(dir_ + "/trace." + log::LocalDate()));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/trace"));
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
  EXPECT_EQ(names(),
            (std::set<std::string>{dated, "error.2023-01-03.log", "error.error.log",
                                   "other.2023-01-01.log", "error.2023-01-04.txt", "error.log"}));
  // Same day: the same file received all five lines.
  auto text = read(dir_ + "/" + dated);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(fs::read_symlink(dir_ + "/error.log").string(), dated);
}

TEST_F(FileOutputTest, ZeroBackupsKeepsOnlyNewest) {
  touchOld("error.2023-01-01.log", 5000);
  touchOld("error.2023-01-02.log", 4000);
  log::FileOutput out({dir_ + "/error.log", 100, 0});
  out.Write(entry(std::string(100, 'y')));
  out.WaitMaintenance();
  std::string dated = "error." + log::LocalDate() + ".log";
  EXPECT_EQ(names(), (std::set<std::string>{dated, "error.log"}));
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
    std::set<std::string> want{dated, "error.log"};
    if (backups == 1) want.insert("error.2030-01-02.log");  // the newest of the others
    EXPECT_EQ(names(), want);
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

// The file size limit makes writes stop part-way through an entry, as a full disk does, on any
// file system and without rights: the entries are written by a child process under that limit.
TEST_F(FileOutputTest, EntriesThatDoNotFitLeaveNoPartOfThemselves) {
  auto line = [](std::string_view msg) {
    std::string out;
    log::FormatJSON(entry(msg), out);
    return out;
  };
  const std::string big(300, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    size_t limit;
    std::string want;
    int wantDropped;
  };
  const Case cases[] = {
      {"cut entry removed, a later one that fits is kept",
       {"first", big, "third"},
       line("first").size() + line("third").size() + 10,
       line("first") + line("third"),
       1},
      {"file exactly full", {"first", "second"}, line("first").size(), line("first"), 1},
      {"every entry too big, again and again", {big, big, big, big}, line(big).size() / 2, "", 4},
      {"cut first entry of a new file", {big, "small"}, line("small").size() + 1, line("small"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/logs");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{c.limit, c.limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      log::FileOutput out({dir_ + "/logs/error.log", 0, 0});
      for (const auto& m : c.messages) out.Write(entry(m));
      ::_exit(static_cast<int>(out.Dropped()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.wantDropped);
    EXPECT_EQ(read(dir_ + "/logs/error." + log::LocalDate() + ".log"), c.want);
  }
}

}  // namespace
