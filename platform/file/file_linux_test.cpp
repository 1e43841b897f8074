#include "platform/file/file.h"
#include "tests/support/killed.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace file = platform::file;

class FileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string write(const std::string& rel, const std::string& text) {
    std::ofstream(path(rel)) << text;
    return path(rel);
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::set<std::string> names(const std::string& rel = "") const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir_ : path(rel))) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  testsupport::TempDir tmp_{"file_test"};
  std::string dir_ = tmp_.Path();
};

TEST_F(FileTest, ReplaceAtomicWritesWholeFiles) {
  ASSERT_FALSE(file::ReplaceAtomic(path("new.toml"), "a = 1\n", 0600));
  EXPECT_EQ(read(path("new.toml")), "a = 1\n");
  EXPECT_EQ(mode(path("new.toml")), 0600u) << "a new file gets the mode asked for";

  ASSERT_FALSE(file::ReplaceAtomic(path("default.toml"), ""));
  EXPECT_EQ(read(path("default.toml")), "");
  EXPECT_EQ(mode(path("default.toml")), file::kNewFileMode);

  ASSERT_EQ(::chmod(path("new.toml").c_str(), 0640), 0);
  ASSERT_FALSE(file::ReplaceAtomic(path("new.toml"), "b = 2\n", 0600));
  EXPECT_EQ(read(path("new.toml")), "b = 2\n");
  EXPECT_EQ(mode(path("new.toml")), 0640u) << "an existing file keeps its mode";

  // A link stays a link; the file it names gets the text, and no temporary file is left beside
  // either of them.
  fs::create_directory(path("real"));
  write("real/target.toml", "old\n");
  fs::create_symlink(path("real/target.toml"), path("link.toml"));
  ASSERT_FALSE(file::ReplaceAtomic(path("link.toml"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(path("link.toml")));
  EXPECT_EQ(read(path("real/target.toml")), "new\n");
  EXPECT_EQ(names("real"), std::set<std::string>{"target.toml"});
  EXPECT_EQ(names(), (std::set<std::string>{"default.toml", "link.toml", "new.toml", "real"}));
}

// Links::Replace puts a regular file in the link's place; what the link named is left alone, and
// an existing regular file still keeps its mode.
TEST_F(FileTest, ReplaceAtomicCanReplaceALinkInsteadOfFollowingIt) {
  fs::create_directory(path("real"));
  write("real/target.toml", "old\n");
  fs::create_symlink(path("real/target.toml"), path("link.toml"));
  fs::create_symlink(path("real/missing.toml"), path("dangling.toml"));
  for (const char* name : {"link.toml", "dangling.toml"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(file::ReplaceAtomic(path(name), "new\n", 0600, file::Links::Replace));
    EXPECT_FALSE(fs::is_symlink(path(name)));
    EXPECT_EQ(read(path(name)), "new\n");
    EXPECT_EQ(mode(path(name)), 0600u);
  }
  EXPECT_EQ(read(path("real/target.toml")), "old\n");
  EXPECT_EQ(names("real"), std::set<std::string>{"target.toml"});

  ASSERT_EQ(::chmod(path("link.toml").c_str(), 0640), 0);
  ASSERT_FALSE(file::ReplaceAtomic(path("link.toml"), "again\n", 0600, file::Links::Replace));
  EXPECT_EQ(mode(path("link.toml")), 0640u);
}

TEST_F(FileTest, WritableByOthersLooksAtGroupAndOtherWriteBits) {
  fs::create_directory(path("f"));
  const struct {
    unsigned mode;
    bool want;
  } cases[] = {{0700, false}, {0755, false}, {0750, false},
               {0770, true},  {0702, true},  {01777, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path("f").c_str(), c.mode), 0);
    EXPECT_EQ(file::WritableByOthers(path("f")), c.want);
  }
  EXPECT_FALSE(file::WritableByOthers(path("missing")));
}

TEST_F(FileTest, ReplaceAtomicFailuresLeaveTheOldFile) {
  struct Case {
    const char* name;
    std::string target;
    std::string want;
  };
  write("plain", "x");
  fs::create_directory(path("sub"));
  write("sub/keep.toml", "kept\n");
  const Case cases[] = {
      {"missing folder", path("none/app.toml"),
       "open " + path("none/app.toml") + ": no such file or directory"},
      {"folder that is a file", path("plain/app.toml"),
       "open " + path("plain/app.toml") + ": not a directory"},
      {
          "target that is a folder", path("sub"),
          "rename " + dir_ + "/.sub.",  // the temporary name's random part follows
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = file::ReplaceAtomic(c.target, "new\n");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
  }
  EXPECT_EQ(read(path("plain")), "x");
  EXPECT_EQ(names(), (std::set<std::string>{"plain", "sub"})) << "a temporary file was left";
  EXPECT_EQ(names("sub"), std::set<std::string>{"keep.toml"});
}

TEST_F(FileTest, CreateFoldersNamesTheFolderThatCouldNotBeMade) {
  write("file", "x");
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {path("a/b/c"), ""},
      {path("a/b/c"), ""},  // existing folder
      {path("trail/"), ""},
      {path("a//double/x"), ""},
      {path("file"), "mkdir " + path("file") + ": not a directory"},
      {path("file/sub/deeper"), "mkdir " + path("file") + ": not a directory"},
      {path("a/b/c/file2/x"), ""},
      {"", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto err = file::CreateFolders(c.in);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(fs::is_directory(c.in));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
    }
  }
  EXPECT_EQ(read(path("file")), "x");
}

// A process killed while it replaces a file (here by the file size limit, whose signal ends it
// like any other kill) leaves its temporary file behind.
std::string killedReplacing(const std::string& target) {
  bool killed = testsupport::KilledWhileWriting(
      [&] { (void)file::ReplaceAtomic(target, "more than four bytes\n"); });
  return killed ? "" : "the child was not killed";
}

TEST_F(FileTest, RemoveStaleTemporariesTakesOnlyLeftovers) {
  write("app.toml", "[server]\n");
  ASSERT_EQ(killedReplacing(path("app.toml")), "");
  auto after = names();
  ASSERT_EQ(after.size(), 2u) << "no leftover to sweep";
  std::string leftover;
  for (const auto& n : after) {
    if (n != "app.toml") leftover = n;
  }
  ASSERT_TRUE(leftover.starts_with(".app.toml.")) << leftover;

  const std::set<std::string> kept = {
      "app.toml",           ".app.toml.AbC12",    ".app.toml.AbC1234", "app.toml.AbC123",
      ".app.toml.AbC-23",   ".other.toml.AbC123", ".app.toml.abc123~", "..app.toml.abc123",
      ".app.toml.broken-1", "x.app.toml.abc123",
  };
  for (const auto& n : kept) {
    if (n != "app.toml") write(n, "keep");
  }
  write(".app.toml.Zz0099", "left by another run");
  fs::create_directory(path(".app.toml.Dir123"));
  fs::create_symlink(path("app.toml"), path(".app.toml.Lnk123"));

  auto got = file::RemoveStaleTemporaries(dir_, "app.toml");
  ASSERT_FALSE(got.err) << got.err.Text();
  std::sort(got.paths.begin(), got.paths.end());
  std::vector<std::string> want = {path(".app.toml.Zz0099"), path(leftover)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got.paths, want);

  std::set<std::string> left = kept;
  left.insert(".app.toml.Dir123");
  left.insert(".app.toml.Lnk123");
  EXPECT_EQ(names(), left);
  EXPECT_EQ(read(path("app.toml")), "[server]\n");
}

TEST_F(FileTest, RemoveStaleTemporariesWaitsForReplacementsInProgress) {
  write(".app.toml.Abc123", "being written");
  {
    // The lock a replacement holds while it writes.
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    auto got = file::RemoveStaleTemporaries(dir_, "app.toml");
    ::close(fd);
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_TRUE(got.paths.empty());
    EXPECT_TRUE(fs::exists(path(".app.toml.Abc123")));
  }
  auto got = file::RemoveStaleTemporaries(dir_, "app.toml");
  EXPECT_EQ(got.paths, std::vector<std::string>{path(".app.toml.Abc123")});

  auto missing = file::RemoveStaleTemporaries(path("none"), "app.toml");
  EXPECT_FALSE(missing.err) << missing.err.Text();
  EXPECT_TRUE(missing.paths.empty());
  write("plain", "x");
  auto notFolder = file::RemoveStaleTemporaries(path("plain"), "app.toml");
  ASSERT_TRUE(notFolder.err);
  EXPECT_EQ(notFolder.err.Text(), "open " + path("plain") + ": not a directory");
}

}  // namespace
