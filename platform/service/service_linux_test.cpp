#include "platform/service/service.h"

#include "platform/service/exec_linux.h"
#include "platform/service/watchdog.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace platform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary unit folder and a systemctl stand-in that records its arguments, one call a line.
// A file fail-<verb> makes that verb fail as systemctl does; is-active answers "active" while the
// counter file active-left is above zero.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "runtime");
    std::ofstream(dir_ / "systemctl")
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "echo \"$@\" >> \"$d/calls\"\n"
           "if [ -e \"$d/fail-$1\" ]; then\n"
           "  echo \"Failed to $1 $2: Unit $2 not found.\" >&2\n"
           "  exit 5\n"
           "fi\n"
           "if [ \"$1\" = is-active ]; then\n"
           "  n=$(cat \"$d/active-left\" 2>/dev/null || echo 0)\n"
           "  if [ \"$n\" -gt 0 ]; then\n"
           "    echo $((n-1)) > \"$d/active-left\"; echo active; exit 0\n"
           "  fi\n"
           "  echo inactive; exit 3\n"
           "fi\n";
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    env_.systemdRuntime = dir_ / "runtime";
    env_.unitDir = dir_ / "units";
    env_.systemctl = dir_ / "systemctl";
    env_.executable = "/opt/ostrel/bin/Ostrel";
    env_.stopPoll = 1ms;
    config_ = {"tilo",
               "Fenwa - tilo",
               "Integrated controller for Belmora",
               "/srv/door",
               {"run", "--level=Info", "--terminal=true"},
               true,
               false,
               "",
               {},
               {},
               false};
  }

  std::string calls() { return readFile(dir_ / "calls"); }

  struct NullProgram : Program {
    errors::Error Start(Service&) override { return {}; }
    errors::Error Stop(Service&) override { return {}; }
  } program_;
  testsupport::TempDir tmp_{"svctest"};
  fs::path dir_ = tmp_.Path();
  Environment env_;
  Config config_;
};

TEST(UnitFile, AcceptedBySystemdAnalyze) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  char tmpl[] = "/tmp/unitverify.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  Config c{"ostrel-verify",
           "Fenwa - tilo",
           "Integrated controller",
           "/tmp",
           {"run", "--level=Info", "--terminal=true", "50%", "$x"},
           true,
           true,
           "",
           {}, {}, false};
  c.user = "nobody";
  c.writablePaths = {"/var/log/my logs", "/var/lib/50%"};
  std::ofstream(dir / "ostrel-verify.service") << UnitFile(c, "/bin/true");
  std::string cmd = "SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no " +
                    (dir / "ostrel-verify.service").string() + " > " + (dir / "out").string() +
                    " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = readFile(dir / "out");
  fs::remove_all(dir);
  // Only complaints about this unit count: a container without a running systemd adds its own.
  EXPECT_EQ(out.find("ostrel-verify.service:"), std::string::npos) << out;
  (void)rc;
}

// systemd's own rating of the confinement: 0 is fully confined, 10 not at all.
TEST(UnitFile, ExposureRatedLow) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  testsupport::TempDir tmp{"unitsecurity"};
  fs::path dir = tmp.Path();
  fs::path unit = dir / "ostrel-rated.service";
  Config c{"ostrel-rated", "", "", "", {"run"}, true, true, "", {}, {}, false};
  c.user = "nobody";
  c.writablePaths = {"/var/log/ostrel", "/var/lib/ostrel"};
  std::ofstream(unit) << UnitFile(c, "/bin/true");
  std::string cmd = "SYSTEMD_LOG_LEVEL=err systemd-analyze security --offline=yes --no-pager " +
                    unit.string() + " > " + (dir / "out").string() + " 2>&1";
  (void)std::system(cmd.c_str());
  std::string out = readFile(dir / "out");
  const std::string marker = "Overall exposure level for ostrel-rated.service: ";
  auto at = out.find(marker);
  if (at == std::string::npos && out.find("offline") != std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot rate a unit file offline";
  }
  ASSERT_NE(at, std::string::npos) << out;
  double level = std::stod(out.substr(at + marker.size()));
  EXPECT_LE(level, 3.0) << out.substr(at);
}

TEST_F(SystemdTest, InstallWritesUnitReloadsAndEnables) {
  auto svc = New(program_, config_, false, env_);
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  ASSERT_FALSE((*svc)->Install());
  auto unit = dir_ / "units" / "tilo.service";
  EXPECT_EQ(readFile(unit), UnitFile(config_, "/opt/ostrel/bin/Ostrel"));
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(calls(), "daemon-reload\nenable tilo.service\n");

  auto again = (*svc)->Install();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "service tilo already exists");
}

// A unit the manager could not take up is not left behind to block the next install.
TEST_F(SystemdTest, InstallThatSystemctlRefusesLeavesNoUnit) {
  struct Case {
    const char* failing;
    const char* calls;
  } cases[] = {
      {"daemon-reload", "daemon-reload\ndaemon-reload\n"},
      {"enable", "daemon-reload\nenable tilo.service\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fs::remove(dir_ / "calls");
    auto fail = dir_ / (std::string("fail-") + c.failing);
    std::ofstream(fail) << "";
    auto svc = New(program_, config_, false, env_);
    auto err = (*svc)->Install();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind((dir_ / "systemctl").string() + " " + c.failing, 0), 0u)
        << err.Text();
    EXPECT_FALSE(fs::exists(dir_ / "units" / "tilo.service"));
    EXPECT_EQ(calls(), c.calls);
    fs::remove(fail);
    EXPECT_FALSE((*svc)->Install()) << "a retry installs";
    fs::remove(dir_ / "units" / "tilo.service");
  }
}

TEST_F(SystemdTest, InstallIntoMissingFolderFailsWithSystemText) {
  env_.unitDir = (dir_ / "nowhere").string();
  auto svc = New(program_, config_, false, env_);
  auto err = (*svc)->Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "open " + (dir_ / "nowhere" / "tilo.service").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(SystemdTest, UninstallDisablesDeletesReloads) {
  auto svc = New(program_, config_, false, env_);
  auto missing = (*svc)->Uninstall();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "service tilo is not installed");
  ASSERT_FALSE((*svc)->Install());
  fs::remove(dir_ / "calls");
  ASSERT_FALSE((*svc)->Uninstall());
  EXPECT_FALSE(fs::exists(dir_ / "units" / "tilo.service"));
  EXPECT_EQ(calls(), "disable tilo.service\ndaemon-reload\n");
}

TEST_F(SystemdTest, StartAndStopThroughSystemctl) {
  auto svc = New(program_, config_, false, env_);
  ASSERT_FALSE((*svc)->Start());
  std::ofstream(dir_ / "active-left") << "2";
  ASSERT_FALSE((*svc)->Stop());
  EXPECT_EQ(calls(),
            "start tilo.service\nstop tilo.service\nis-active tilo.service\n"
            "is-active tilo.service\nis-active tilo.service\n");
}

TEST_F(SystemdTest, FailingSystemctlGivesItsText) {
  std::ofstream(dir_ / "fail-start") << "";
  auto svc = New(program_, config_, false, env_);
  auto err = (*svc)->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), (dir_ / "systemctl").string() +
                            " start tilo.service: exit status 5: Failed to start tilo.service: "
                            "Unit tilo.service not found.");
}

TEST_F(SystemdTest, HandleNeedsNameAndServiceSystem) {
  Config unnamed = config_;
  unnamed.name.clear();
  EXPECT_EQ(New(program_, unnamed, false, env_).error().Text(), "Config.Name field is required.");
  env_.systemdRuntime = (dir_ / "absent").string();
  EXPECT_EQ(New(program_, config_, false, env_).error().Text(), "No service system detected.");
  EXPECT_TRUE(New(program_, config_, true, env_).has_value()) << "running needs no manager";
}

TEST_F(SystemdTest, InteractiveUnlessSystemdStartedUs) {
  const char* saved = std::getenv("INVOCATION_ID");
  std::string keep = saved ? saved : "";
  const bool parentIsInit = ::getppid() == 1;
  struct Case {
    const char* name;
    bool serviceSystem;
    bool invocationID;
    bool interactive;
  } cases[] = {
      {"started by systemd", true, true, false},
      {"from a shell", true, false, !parentIsInit},
      // A container's own init is no service manager: nothing there starts us as a service.
      {"no service system, INVOCATION_ID inherited", false, true, true},
      {"no service system", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = env_;
    if (!c.serviceSystem) env.systemdRuntime = (dir_ / "absent").string();
    if (c.invocationID) {
      ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    EXPECT_EQ(Interactive(env), c.interactive);
  }
  if (saved) {
    ::setenv("INVOCATION_ID", keep.c_str(), 1);
  } else {
    ::unsetenv("INVOCATION_ID");
  }
}

// Records the calls of the manager and the datagrams of the readiness protocol.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / "notify").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(sock_);
  }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<nothing>");
  }

  struct Recorder : Program {
    std::atomic<int> starts{0}, stops{0};
    errors::Error Start(Service&) override {
      ++starts;
      return {};
    }
    errors::Error Stop(Service&) override {
      ++stops;
      return {};
    }
  };
  testsupport::TempDir tmp_{"svcrun"};
  fs::path dir_ = tmp_.Path();
  int sock_ = -1;
};

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool hasThread(const std::string& name) {
  auto names = threadNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(RunTest, StartsNotifiesWaitsForSignalThenStops) {
  // As the program does before it starts any thread.
  BlockStopSignals();
  for (int sig : {SIGTERM, SIGINT}) {
    Recorder program;
    Config c{"tilo", "", "", "", {}, false, false, "", {}, {}, false};
    auto svc = New(program, c, true);
    ASSERT_TRUE(svc.has_value());
    errors::Error result = errors::New("not returned");
    std::thread runner([&] { result = (*svc)->Run(); });
    EXPECT_EQ(receive(), "READY=1");
    EXPECT_EQ(program.starts, 1);
    EXPECT_EQ(program.stops, 0);
    // The signal goes to the process, not to a thread: whichever takes it, Run wakes up.
    for (int i = 0; i < 500 && !hasThread("signals"); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(hasThread("signals")) << testing::PrintToString(threadNames());
    ::kill(::getpid(), sig);
    runner.join();
    EXPECT_FALSE(result) << result.Text();
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(program.stops, 1);
    EXPECT_FALSE(hasThread("signals"));
  }
}

// A Ctrl+C that comes before the program has started is kept and stops it once started.
TEST_F(RunTest, AStopSignalBeforeTheStartStopsInOrder) {
  BlockStopSignals();
  ::kill(::getpid(), SIGINT);
  Recorder program;
  Config c{"tilo", "", "", "", {}, false, false, "", {}, {}, false};
  auto svc = New(program, c, true);
  ASSERT_TRUE(svc.has_value());
  auto result = (*svc)->Run();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(receive(), "READY=1");
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(program.starts, 1);
  EXPECT_EQ(program.stops, 1);
}

// Commands start with the signal settings of a fresh process: none blocked, SIGPIPE not ignored.
TEST(WatchdogInterval, OnlyForTheWatchedProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {nullptr, "", std::nullopt},
      {"30000000", "", std::chrono::microseconds(30'000'000)},
      {"30000000", self, std::chrono::microseconds(30'000'000)},
      {"30000000", "1", std::nullopt},  // inherited from a parent that is watched
      {"30000000", self + "x", std::nullopt},
      {"", self, std::nullopt},
      {"0", self, std::nullopt},
      {"-5", self, std::nullopt},
      {"30s", self, std::nullopt},
  };
  for (const auto& tc : cases) {
    if (tc.usec) {
      ::setenv("WATCHDOG_USEC", tc.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (tc.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", tc.pid.c_str(), 1);
    }
    EXPECT_EQ(WatchdogInterval(), tc.want) << (tc.usec ? tc.usec : "unset") << " pid " << tc.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// The pings go to the manager's socket while the health check passes, and stop while it fails.
TEST_F(RunTest, WatchdogPingsOnlyWhileHealthy) {
  std::atomic<bool> healthy{true};
  std::atomic<int> checks{0};
  auto waitChecks = [&](int n) {
    for (int i = 0; i < 5000 && checks.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(checks.load(), n);
  };
  auto drain = [&] {
    char buf[64];
    int n = 0;
    while (::recv(sock_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  };
  {
    Watchdog dog(10ms, [&] {
      ++checks;
      return healthy.load();
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receive(), "WATCHDOG=1");

    healthy = false;
    // Once a check has begun after the change, every ping of an earlier check has been sent.
    waitChecks(checks.load() + 2);
    drain();
    waitChecks(checks.load() + 3);
    EXPECT_EQ(drain(), 0) << "pinged while unhealthy";

    healthy = true;
    EXPECT_EQ(receive(), "WATCHDOG=1");
  }
  // Destroyed: no more checks.
  const int after = checks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(checks.load(), after);
}

TEST(RunCommand, ChildrenGetDefaultSignalSettings) {
  BlockStopSignals();
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto out = runCommand({"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_NE(out->find("SigBlk:\t0000000000000000\n"), std::string::npos) << *out;
  auto ign = out->find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << *out;
  const unsigned long long ignored = std::stoull(out->substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << *out;
}

}  // namespace
}  // namespace platform::service
