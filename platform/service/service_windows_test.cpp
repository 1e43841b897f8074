#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/console_windows.h"
#include "platform/service/service.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InteractiveByGroups, InteractiveGroupMustComeBeforeServiceGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> sids;
    bool interactive;
  } cases[] = {
      {"console user", {"S-1-1-0", "S-1-5-4", "S-1-2-0", "S-1-5-11"}, true},
      {"service", {"S-1-1-0", "S-1-5-6", "S-1-2-0", "S-1-5-11"}, false},
      {"service listed first", {"S-1-5-6", "S-1-5-4"}, false},
      {"interactive listed first", {"S-1-5-4", "S-1-5-6"}, true},
      {"neither group", {"S-1-1-0", "S-1-5-32-544"}, false},
      {"no groups", {}, false},
      // Only whole SIDs count, not ones that merely start like the two groups.
      {"look-alikes", {"S-1-5-40", "S-1-5-4-1", "S-1-5-6"}, false},
      {"look-alike before interactive", {"S-1-5-61", "S-1-5-4"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InteractiveByGroups(c.sids), c.interactive);
  }
}

// The tests run from a user's console (or Wine's stand-in for one), never under the manager.
TEST(Interactive, ThisProcessRunsInAUserSession) { EXPECT_TRUE(Interactive({})); }

// Records the calls of the manager in order. Stop takes stopTime, so that a caller that must wait
// for the stop to finish would see it unfinished if it did not.
struct Recorder : Program {
  std::chrono::milliseconds stopTime{0};
  std::atomic<bool> started{false}, stopped{false};
  std::mutex mu;
  std::vector<std::string> calls;

  errors::Error Start(Service&) override {
    add("start");
    started = true;
    return {};
  }
  errors::Error Stop(Service&) override {
    add("stop begins");
    std::this_thread::sleep_for(stopTime);
    add("stop ends");
    stopped = true;
    return {};
  }
  void add(const std::string& call) {
    std::lock_guard lk(mu);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

const Config kConfig{"tilo", "", "", "", {}, false, false};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine started from a pipe gives the process a console that takes no Ctrl+C events; these
    // need a real one.
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      ::CloseHandle(out);
    } else {
      ::FreeConsole();
      ::AllocConsole();
    }
    // A parent that started us in a new process group leaves Ctrl+C switched off.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    BlockStopSignals();
  }

  // Runs the handle on a thread of its own until it returns.
  std::future<errors::Error> runAsync(Recorder& program) {
    auto svc = New(program, kConfig);
    EXPECT_TRUE(svc.has_value());
    return std::async(std::launch::async,
                      [s = std::shared_ptr<Service>(std::move(*svc))] { return s->Run(); });
  }

  static void waitUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(flag);
  }

  // The result of run; a Run that no event ended is woken, so that the test fails instead of
  // hanging.
  static errors::Error finish(std::future<errors::Error>& run) {
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      OnConsoleEvent(CTRL_C_EVENT);
    }
    return run.get();
  }
};

TEST_F(RunTest, ConsoleInterruptsStopTheProgram) {
  struct Case {
    const char* name;
    DWORD event;
    bool wineGenerates;  // Wine 8 refuses to generate Ctrl+Break (ERROR_INVALID_HANDLE)
  } cases[] = {{"Ctrl+C", CTRL_C_EVENT, true}, {"Ctrl+Break", CTRL_BREAK_EVENT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder program;
    auto run = runAsync(program);
    waitUntil(program.started);
    EXPECT_FALSE(program.stopped);
    if (underWine() && !c.wineGenerates) {
      // What the console's handler thread would do with the key press.
      EXPECT_TRUE(OnConsoleEvent(c.event));
    } else {
      // To every process of this console, this one included, as a key press would.
      const bool sent = ::GenerateConsoleCtrlEvent(c.event, 0);
      const DWORD why = ::GetLastError();
      if (!sent) OnConsoleEvent(c.event);  // lets Run return
      EXPECT_TRUE(sent) << "GenerateConsoleCtrlEvent: " << why;
    }
    auto err = finish(run);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(program.Calls(), (std::vector<std::string>{"start", "stop begins", "stop ends"}));
  }
}

// The system ends the process once the handler returns from these: the program must be stopped
// by then, not merely asked to stop.
TEST_F(RunTest, ClosingEventsReturnOnlyOnceTheProgramHasStopped) {
  struct Case {
    const char* name;
    DWORD event;
  } cases[] = {{"close", CTRL_CLOSE_EVENT},
               {"logoff", CTRL_LOGOFF_EVENT},
               {"shutdown", CTRL_SHUTDOWN_EVENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder program;
    program.stopTime = 50ms;
    auto run = runAsync(program);
    waitUntil(program.started);
    EXPECT_TRUE(OnConsoleEvent(c.event));
    EXPECT_TRUE(program.stopped) << "the handler returned before the program stopped";
    auto err = finish(run);
    EXPECT_FALSE(err) << err.Text();
  }
}

// A Ctrl+C that comes before the program has started is kept and stops it once started.
TEST_F(RunTest, AnInterruptBeforeTheStartStopsInOrder) {
  EXPECT_TRUE(OnConsoleEvent(CTRL_C_EVENT));
  Recorder program;
  auto run = runAsync(program);
  auto err = finish(run);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(program.Calls(), (std::vector<std::string>{"start", "stop begins", "stop ends"}));
}

TEST(ServiceHandle, NeedsAName) {
  Recorder program;
  Config unnamed = kConfig;
  unnamed.name.clear();
  EXPECT_EQ(New(program, unnamed).error().Text(), "Config.Name field is required.");
  // Windows always has its service control manager.
  EXPECT_TRUE(New(program, kConfig).has_value());
}

TEST(ServiceHandle, ManagerOperationsSayTheyAreMissing) {
  Recorder program;
  auto svc = New(program, kConfig);
  ASSERT_TRUE(svc.has_value());
  Service& s = **svc;
  struct Case {
    const char* text;
    std::function<errors::Error()> op;
  } cases[] = {
      {"installing a service is not available on Windows in this build",
       [&] { return s.Install(); }},
      {"removing a service is not available on Windows in this build",
       [&] { return s.Uninstall(); }},
      {"starting a service is not available on Windows in this build", [&] { return s.Start(); }},
      {"stopping a service is not available on Windows in this build", [&] { return s.Stop(); }},
  };
  for (const auto& c : cases) {
    auto err = c.op();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
  }
  EXPECT_FALSE(program.started) << "nothing may start the program";
}

// Standard error redirected to a file gets each message as one line, its UTF-8 bytes unchanged.
TEST(ServiceHandle, LoggerWritesLinesToStandardError) {
  Recorder program;
  auto svc = New(program, kConfig);
  ASSERT_TRUE(svc.has_value());
  auto logger = (*svc)->Logger();
  ASSERT_TRUE(logger.has_value()) << logger.error().Text();

  const fs::path file =
      fs::temp_directory_path() / ("svclog-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, h);
  auto infoErr = (*logger)->Info("service started in terminal.");
  auto errorErr = (*logger)->Error("Tür \"Süd\" antwortet nicht");
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(h);

  EXPECT_FALSE(infoErr) << infoErr.Text();
  EXPECT_FALSE(errorErr) << errorErr.Text();
  std::stringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  fs::remove(file);
  EXPECT_EQ(text.str(), "service started in terminal.\nTür \"Süd\" antwortet nicht\n");
}

}  // namespace
}  // namespace platform::service
