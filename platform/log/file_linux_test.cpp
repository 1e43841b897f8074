#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/file_test_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using platform::log::testing::FileOutputTest;

// The bits are the program's own, whatever the umask: the entries may name people and doors.
TEST_F(FileOutputTest, FirstWriteCreatesFolderDatedFileAndLink) {
  for (mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    std::string folder = dir_ + "/u" + std::to_string(umask) + "/b";
    mode_t saved = ::umask(umask);
    {
      log::FileOutput out({folder + "/error.log", 0, 0});
      EXPECT_FALSE(fs::exists(folder)) << "nothing is created before the first write";
      out.Write(entry("hello"));
    }
    ::umask(saved);

    std::string dated = "error." + log::LocalDate() + ".log";
    ASSERT_TRUE(fs::exists(folder + "/" + dated));
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/" + dated).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir_ + "/u" + std::to_string(umask)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "a parent made on the way";
    ASSERT_TRUE(fs::is_symlink(folder + "/error.log"));
    EXPECT_EQ(fs::read_symlink(folder + "/error.log").string(), dated);
    EXPECT_EQ(read(folder + "/error.log"), read(folder + "/" + dated));
    EXPECT_NE(read(folder + "/" + dated).find("\"message\":\"hello\"}\n"), std::string::npos);
  }
}

// Standard error sent to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Text(); }
  std::string Text() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Something planted in the dated file's place is never written: not the file a link names (nor a
// file created where a dangling link points), not a FIFO. The entries go to a fresh name beside it,
// and standard error tells why.
TEST_F(FileOutputTest, PlantedLinkOrFifoIsNotWrittenThrough) {
  const std::string dated = "error." + log::LocalDate() + ".log";
  const std::string fresh = "error." + log::LocalDate() + ".1.log";
  const std::string target = dir_ + "/elsewhere/target";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& at) { fs::create_symlink(target, at); }},
      {"dangling link",
       [&](const std::string& at) { fs::create_symlink(dir_ + "/elsewhere/new", at); }},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/logs");
    fs::remove_all(dir_ + "/elsewhere");
    fs::create_directories(dir_ + "/logs");
    fs::create_directories(dir_ + "/elsewhere");
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    c.plant(dir_ + "/logs/" + dated);

    StderrCapture err(dir_ + "/stderr");
    {
      log::FileOutput out({dir_ + "/logs/error.log", 0, 0});
      out.Write(entry("first"));
      out.Write(entry("second"));
      EXPECT_EQ(out.Dropped(), 0u);
    }
    std::string console = err.Text();

    EXPECT_EQ(read(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/new"));
    std::string written = read(dir_ + "/logs/" + fresh);
    EXPECT_NE(written.find("\"message\":\"first\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"message\":\"second\""), std::string::npos) << written;
    ASSERT_EQ(::stat((dir_ + "/logs/" + fresh).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::read_symlink(dir_ + "/logs/error.log").string(), fresh);
    EXPECT_NE(console.find("ERR"), std::string::npos) << console;
    EXPECT_NE(console.find("log file is a link or no regular file, not written"), std::string::npos)
        << console;
    EXPECT_NE(console.find(dir_ + "/logs/" + dated), std::string::npos) << console;
  }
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
