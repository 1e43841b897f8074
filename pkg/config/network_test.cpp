#include "pkg/config/network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "pkg/config/network_test_fixture.h"
#include "pkg/config/test_fixture.h"
#include "platform/log/log.h"
#include "platform/toml/loader.h"
#include "tests/support/system_text.h"

namespace config {

namespace errors = platform::errors;

namespace {

namespace fs = std::filesystem;
using testing::network;
using testing::NetworkTest;
using testing::readFile;
using testing::StdoutCapture;

TEST_F(NetworkTest, SetServerRewritesTheCustomFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no custom file
    const char* ip;
    std::uint32_t port;
    const char* after;
  };
  const Case cases[] = {
      {"no custom file yet", std::nullopt, "192.168.1.10", 8080,
       "[server]\nip = '192.168.1.10'\nport = 8080\n\n"},
      {"other tables kept, comments dropped",
       "# where the log goes\n[log]\nlevel = \"Info\" # louder\n", "10.0.0.5", 9000,
       "[log]\nlevel = 'Info'\n\n[server]\nip = '10.0.0.5'\nport = 9000\n\n"},
      {"keys come back lower case",
       "[Vendor]\nProductName = 'gate'\n[SERVER]\nIP = 'old'\nPort = '1'\n", "10.0.0.6", 9001,
       "[server]\nip = '10.0.0.6'\nport = 9001\n\n[vendor]\nproductname = 'gate'\n\n"},
      {"other server keys kept", "[server]\nport = 1\ntimeout = 5\n", "h", 2,
       "[server]\nip = 'h'\nport = 2\ntimeout = 5\n\n"},
      {"plain server value becomes the table", "server = 'x'\n", "10.0.0.7", 7,
       "[server]\nip = '10.0.0.7'\nport = 7\n\n"},
      {"port 0 and empty ip stored unchanged", "[server]\nip = '10.0.0.8'\nport = 8\n", "", 0,
       "[server]\nip = ''\nport = 0\n\n"},
      {"nested tables and lists",
       "[log]\nmode = [\"file\", \"console\"]\n[log.file]\nmax_backups = 10\n[path.linux]\n"
       "log = '/l'\n",
       "10.0.0.9", 65535,
       "[log]\nmode = ['file', 'console']\n[log.file]\nmax_backups = 10\n\n\n[path]\n"
       "[path.linux]\nlog = '/l'\n\n\n[server]\nip = '10.0.0.9'\nport = 65535\n\n"},
      {"text that needs escapes", std::nullopt, "it's\n", 4294967295u,
       "[server]\nip = \"it's\\n\"\nport = 4294967295\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(appToml());
    if (c.before) write("etc/app.toml", *c.before);

    auto n = network(c.ip, c.port);
    StdoutCapture out;
    auto err = SetServer(&n);
    std::string printed = out.Text();
    ASSERT_FALSE(err) << err.Text();

    EXPECT_EQ(printed, std::string(c.ip) + " " + std::to_string(c.port) + "\n");
    EXPECT_EQ(readFile(appToml()), c.after);
    auto now = GetServerAddress();
    EXPECT_EQ(now.Ip, c.ip);
    EXPECT_EQ(now.Port, c.port);
    EXPECT_EQ(configFolder(), std::vector<std::string>{"app.toml"});

    // Read back with the loader and the decoding of the next start.
    platform::toml::Loader back;
    ASSERT_FALSE(back.MergeFile(appToml()));
    ServerAddress read;
    ASSERT_FALSE(back.Decode("server", read));
    EXPECT_EQ(read.Ip, c.ip);
    EXPECT_EQ(read.Port, c.port);
  }
}

TEST_F(NetworkTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    // Prepares the folder; returns the custom file's path whose bytes must stay as they are.
    std::function<std::string()> setup;
    std::string ip;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"broken file and an address that cannot be written",
       [this] { return write("etc/app.toml", "[log]\nlevel = 'Info'\n[server\n"); }, "10.1.1.\xff",
       "could not update server settings: toml: text is not valid UTF-8"},
      {"file that is a folder",
       [this] {
         fs::create_directory(appToml());
         return std::string();
       },
       "10.1.1.1", "could not read server settings: read "},
      {"folder that cannot hold files",
       [this] {
         // Writing fails even as root when the configuration folder is a regular file.
         fs::remove_all(path("etc"));
         return write("etc", "not a folder\n");
       },
       "10.1.1.1", "could not update server settings: open "},
      {"address that is not UTF-8",
       [this] { return write("etc/app.toml", "[server]\nport = 5\n"); }, "10.1.1.\xff",
       "could not update server settings: toml: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("etc"));
    fs::create_directory(path("etc"));
    resetAddress("10.9.9.9", 99);
    std::string kept = c.setup();
    std::string before = kept.empty() ? "" : readFile(kept);

    auto n = network(c.ip, 1234);
    StdoutCapture out;
    auto err = SetServer(&n);
    std::string printed = out.Text();

    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    EXPECT_EQ(printed, "");
    auto now = GetServerAddress();
    EXPECT_EQ(now.Ip, "10.9.9.9");
    EXPECT_EQ(now.Port, 99u);
    if (!kept.empty()) {
      EXPECT_EQ(readFile(kept), before);
    }
    if (fs::is_directory(path("etc"))) {
      for (const auto& e : fs::directory_iterator(path("etc"))) {
        EXPECT_EQ(e.path().filename(), "app.toml") << "left behind";
      }
    }
  }
  fs::remove_all(path("etc"));
  fs::create_directory(path("etc"));

  StdoutCapture out;
  auto err = SetServer(nullptr);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "network is nil");
  EXPECT_FALSE(fs::exists(appToml()));
}

// Start-up passes over a file that does not parse; the API call replaces it and keeps its text.
TEST_F(NetworkTest, BrokenFileIsKeptBesideAndReplaced) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"malformed", "[api]\ntoken = 'secret'\n[server\n"},
      {"invalid UTF-8", "a = '\xff'\n"},
      {"duplicate table", "[server]\nip = 'a'\n[server]\nport = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("etc"));
    fs::create_directory(path("etc"));
    write("etc/app.toml", c.text);

    auto capture = std::make_shared<testing::Capture>();
    platform::log::SetOutputs({capture});
    platform::log::SetLevel(platform::log::Level::Warn);
    auto n = network("10.2.2.2", 2222);
    StdoutCapture out;
    auto err = SetServer(&n);
    std::string printed = out.Text();
    platform::log::SetOutputs({});
    platform::log::SetLevel(platform::log::Level::Error);

    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(printed, "10.2.2.2 2222\n");
    EXPECT_EQ(readFile(appToml()), "[server]\nip = '10.2.2.2'\nport = 2222\n\n");
    EXPECT_EQ(GetServerAddress().Ip, "10.2.2.2");

    auto names = configFolder();
    ASSERT_EQ(names.size(), 2u);
    std::string kept = names[0] == "app.toml" ? names[1] : names[0];
    EXPECT_TRUE(kept.starts_with("app.toml.broken-")) << kept;
    EXPECT_EQ(readFile(path("etc/" + kept)), c.text);

    ASSERT_EQ(capture->Lines().size(), 1u);
    const std::string line = capture->Lines()[0];
    EXPECT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
    EXPECT_NE(line.find("could not read server settings: While parsing config: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(path("etc/" + kept)), std::string::npos) << line;

    // The next start reads the new file.
    resetAddress("10.9.9.9", 99);
    ASSERT_FALSE(loadConfig(custom_));
    ASSERT_FALSE(getServer());
    EXPECT_EQ(GetServerAddress().Ip, "10.2.2.2");
    EXPECT_EQ(GetServerAddress().Port, 2222u);
  }

  // Broken again, likely within the same second: no copy takes the place of another.
  write("etc/app.toml", "[a\n");
  setAddress("10.3.3.3", 3);
  write("etc/app.toml", "[b\n");
  setAddress("10.4.4.4", 4);
  std::set<std::string> copies;
  for (const auto& name : configFolder()) {
    if (name != "app.toml") copies.insert(readFile(path("etc/" + name)));
  }
  EXPECT_TRUE(copies.contains("[a\n"));
  EXPECT_TRUE(copies.contains("[b\n"));
  EXPECT_EQ(readFile(appToml()), "[server]\nip = '10.4.4.4'\nport = 4\n\n");
}

TEST_F(NetworkTest, FolderFailureNamesTheFileAndTheReason) {
  fs::remove_all(path("etc"));
  write("etc", "");
  auto n = network("10.0.0.1", 1);
  StdoutCapture out;
  auto err = SetServer(&n);
  out.Text();
  EXPECT_EQ(err.Text(), "could not update server settings: open " + appToml() + ": " +
                            testsupport::FolderIsAFileText());
}

TEST_F(NetworkTest, ConcurrentCallsAreAppliedOneAfterTheOther) {
  write("etc/app.toml", "[log]\nlevel = 'Info'\n");
  // Several rounds of calls released at once; after each, the printed lines, the address and the
  // file must all agree on which call came last.
  constexpr int kRounds = 6;
  constexpr int kCalls = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<errors::Error> errs(kCalls);
    std::set<std::string> want;
    std::string printed;
    {
      StdoutCapture out;
      std::latch start(kCalls);
      std::vector<std::thread> threads;
      for (int i = 0; i < kCalls; ++i) {
        std::string ip = "10.0." + std::to_string(round) + "." + std::to_string(i);
        std::uint32_t port = 9000 + i;
        want.insert(ip + " " + std::to_string(port));
        threads.emplace_back([&, i, ip, port] {
          auto n = network(ip, port);
          start.arrive_and_wait();
          errs[i] = SetServer(&n);
        });
      }
      for (auto& t : threads) t.join();
      printed = out.Text();
    }
    for (const auto& e : errs) ASSERT_FALSE(e) << e.Text();

    // Every call printed its own whole line.
    std::set<std::string> lines;
    std::istringstream in(printed);
    std::string line, last;
    while (std::getline(in, line)) {
      lines.insert(line);
      last = line;
    }
    ASSERT_EQ(lines, want);

    auto now = GetServerAddress();
    ASSERT_EQ(now.Ip + " " + std::to_string(now.Port), last);
    ASSERT_EQ(readFile(appToml()), "[log]\nlevel = 'Info'\n\n[server]\nip = '" + now.Ip +
                                       "'\nport = " + std::to_string(now.Port) + "\n\n");
    ASSERT_EQ(configFolder(), std::vector<std::string>{"app.toml"});
  }
}

TEST_F(NetworkTest, GetServerDecodesLoosely) {
  struct Case {
    const char* name;
    const char* custom;  // the working folder's app.toml
    const char* wantIp;
    std::uint32_t wantPort;
    const char* wantErr;  // prefix; nullptr for success
  };
  const Case cases[] = {
      {"integer port", "[server]\nip = '10.0.0.1'\nport = 8080\n", "10.0.0.1", 8080, nullptr},
      {"port as text", "[server]\nip = '10.0.0.2'\nport = '8080'\n", "10.0.0.2", 8080, nullptr},
      {"keys in any case", "[Server]\nIP = 'h.example'\nPORT = 1\n", "h.example", 1, nullptr},
      {"number as ip", "[server]\nip = 7\n", "7", 77, nullptr},
      {"absent table leaves the address", "", "before", 77, nullptr},
      {"largest port", "[server]\nport = 4294967295\n", "before", 4294967295u, nullptr},
      {"port too large", "[server]\nip = 'x'\nport = 4294967296\n", "before", 77,
       "cannot unmarshal server: "},
      {"negative port", "[server]\nport = -1\n", "before", 77, "cannot unmarshal server: "},
      {"port not a number", "[server]\nport = 'http'\n", "before", 77, "cannot unmarshal server: "},
      {"server not a table", "server = 'x'\n", "before", 77, "cannot unmarshal server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetAddress("before", 77);
    write("app.toml", c.custom);
    ASSERT_FALSE(loadConfig(custom_));
    auto err = getServer();
    if (c.wantErr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind(c.wantErr, 0), 0u) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    auto now = GetServerAddress();
    EXPECT_EQ(now.Ip, c.wantIp);
    EXPECT_EQ(now.Port, c.wantPort);
  }

  auto err = NewContext(customConfig("[server]\nport = []\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("getServer error: cannot unmarshal server: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace config
