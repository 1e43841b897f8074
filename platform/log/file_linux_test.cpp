#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/file_test_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using platform::log::testing::FileOutputTest;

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
