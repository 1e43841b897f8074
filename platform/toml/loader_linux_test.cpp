// Settings files that are no regular files: the reader must neither block nor read a stream that
// never ends.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/toml/loader.h"
#include "tests/support/temp_dir.h"

namespace {

namespace toml = platform::toml;

TEST(ReadWholeFileTest, OnlyRegularFilesAreRead) {
  testsupport::TempDir tmp("toml_kinds");
  const std::string dir = tmp.Path();

  const std::string regular = dir + "/app.toml";
  std::ofstream(regular) << "a = 1\n";
  // No writer ever opens it: a blocking open would wait forever.
  const std::string fifo = dir + "/fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string sock = dir + "/sock.toml";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(s, 1), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the error text; empty when the file is read
  };
  const Case cases[] = {
      {"regular file", regular, ""},
      {"FIFO", fifo, "read " + fifo + ": not a regular file"},
      {"character device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"socket", sock, "open " + sock + ": no such device or address"},
      {"folder", dir, "read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = toml::ReadWholeFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(data.has_value()) << data.error().Text();
      EXPECT_EQ(*data, "a = 1\n");
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().Text(), c.want);
    }
  }
  ::close(s);
}

}  // namespace
