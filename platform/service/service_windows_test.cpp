#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/console_windows.h"
#include "platform/service/interactive_windows.h"
#include "platform/service/service.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"
#include "tests/support/env.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConsoleEventAction, AServicePassesEveryEventOnAConsoleProgramStops) {
  struct Case {
    const char* name;
    bool underDispatcher;
    DWORD event;
    ConsoleAction action;
  } cases[] = {
      {"console: Ctrl+C", false, CTRL_C_EVENT, ConsoleAction::Stop},
      {"console: Ctrl+Break", false, CTRL_BREAK_EVENT, ConsoleAction::Stop},
      {"console: window closed", false, CTRL_CLOSE_EVENT, ConsoleAction::StopAndWait},
      {"console: logoff", false, CTRL_LOGOFF_EVENT, ConsoleAction::StopAndWait},
      {"console: shutdown", false, CTRL_SHUTDOWN_EVENT, ConsoleAction::StopAndWait},
      {"console: unknown event", false, 42, ConsoleAction::Pass},
      // A technician's or remote desktop session's logoff must never stop the door.
      {"service: logoff", true, CTRL_LOGOFF_EVENT, ConsoleAction::Pass},
      // Stop and shutdown come through the service control handler.
      {"service: shutdown", true, CTRL_SHUTDOWN_EVENT, ConsoleAction::Pass},
      {"service: Ctrl+C", true, CTRL_C_EVENT, ConsoleAction::Pass},
      {"service: Ctrl+Break", true, CTRL_BREAK_EVENT, ConsoleAction::Pass},
      {"service: close", true, CTRL_CLOSE_EVENT, ConsoleAction::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleEventAction(c.underDispatcher, c.event), c.action);
  }
}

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

TEST(InteractiveProcess, OnlyAChildOfTheManagerIsAService) {
  const std::vector<std::string> user = {"S-1-1-0", "S-1-5-4", "S-1-5-11"};
  const std::vector<std::string> service = {"S-1-1-0", "S-1-5-6", "S-1-5-11"};
  // A network logon (SSH, WinRM): Everyone, Administrators, NETWORK, Authenticated Users, NTLM;
  // neither the interactive nor the service group.
  const std::vector<std::string> network = {"S-1-1-0", "S-1-5-32-544", "S-1-5-2", "S-1-5-11",
                                            "S-1-5-64-10"};
  struct Case {
    const char* name;
    std::vector<std::string> sids;
    std::optional<std::string> parent;
    bool interactive;
  } cases[] = {
      {"console user", user, "cmd.exe", true},
      {"user token under the manager (Wine)", user, "services.exe", false},
      {"manager's name in other case", user, "SERVICES.EXE", false},
      {"service token under the manager", service, "services.exe", false},
      // Started by a service, not by the manager: a program of its own, run from a console.
      {"service token, other parent", service, "svchost.exe", true},
      {"SSH session's shell", network, "cmd.exe", true},
      {"SSH session, started by the server", network, "sshd.exe", true},
      {"WinRM session", network, "wsmprovhost.exe", true},
      {"network token under the manager", network, "services.exe", false},
      {"network token, parent gone", network, std::nullopt, false},
      {"parent gone", user, std::nullopt, true},
      {"parent gone, service token", service, std::nullopt, false},
      // Only the manager's own name counts.
      {"look-alike parent", user, "myservices.exe", true},
      {"look-alike parent with folder", user, "services.exe.bak", true},
      {"token unreadable", {}, "cmd.exe", true},
      {"token unreadable under the manager", {}, "services.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InteractiveProcess(c.sids, c.parent), c.interactive);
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

const Config kConfig{"tilo", "", "", "", {}, false, false, "", {}, {}, false};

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
    if (testsupport::UnderWine() && !c.wineGenerates) {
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

// The tests below work on a real service control manager and registry (Wine has both). Every
// test installs under a name of its own and removes what it left behind.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.name = "ostrel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                   std::to_string(::GetTickCount64());
    config_.displayName = config_.name + " (display)";
    config_.description = "Süd door test controller";
    // The image path must bring back each of these byte for byte.
    config_.arguments = {"run", "--level=Info", "two words", "say \"hi\"", "C:\\end\\"};
    // An automatic start service stays in the system when a test fails half-way; one that names
    // this test program would run it at the next boot.
    Environment env;
    env.executable = kExecutable;
    auto svc = New(program_, config_, false, env);
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }

  void TearDown() override {
    if (SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
      const std::wstring name = platform::windows::Widen(config_.name);
      if (SC_HANDLE s = ::OpenServiceW(scm, name.c_str(), DELETE)) {
        ::DeleteService(s);
        ::CloseServiceHandle(s);
      }
      ::CloseServiceHandle(scm);
    }
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey().c_str());
  }

  static constexpr const char* kExecutable = "C:\\Program Files\\Ostrel Test\\absent.exe";

  std::wstring sourceKey() const {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
           platform::windows::Widen(config_.name);
  }

  bool installed() const {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE s =
        ::OpenServiceW(scm, platform::windows::Widen(config_.name).c_str(), SERVICE_QUERY_STATUS);
    if (s) ::CloseServiceHandle(s);
    ::CloseServiceHandle(scm);
    return s != nullptr;
  }

  // A value under HKLM: its type and its bytes; type 0 when the value is missing.
  static std::pair<DWORD, std::vector<BYTE>> registryValue(const std::wstring& key,
                                                           const wchar_t* value) {
    DWORD type = 0, size = 0;
    // RRF_NOEXPAND: the text as stored, not with %SystemRoot% replaced.
    const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return {0, {}};
    }
    std::vector<BYTE> data(size);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags, &type, data.data(), &size) !=
        ERROR_SUCCESS) {
      return {0, {}};
    }
    data.resize(size);
    return {type, data};
  }

  std::pair<DWORD, std::vector<BYTE>> sourceValue(const wchar_t* value) const {
    return registryValue(sourceKey(), value);
  }

  // UTF-16 registry text as UTF-8, its terminating zeros kept.
  static std::string asText(const std::vector<BYTE>& data) {
    return platform::windows::Narrow(std::wstring_view(
        reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)));
  }

  bool sourceExists() const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey().c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

  Recorder program_;
  Config config_;
  std::unique_ptr<Service> svc_;
};

std::string systemText(DWORD code) { return platform::windows::ErrorText(code); }

TEST_F(ManagerTest, InstallRegistersServiceAndEventSourceAndUninstallRemovesBoth) {
  auto err = svc_->Install();
  ASSERT_FALSE(err) << err.Text();

  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  SC_HANDLE s =
      ::OpenServiceW(scm, platform::windows::Widen(config_.name).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s) << ::GetLastError();
  DWORD size = 0;
  (void)::QueryServiceConfigW(s, nullptr, 0, &size);
  std::vector<uint64_t> buf(size / sizeof(uint64_t) + 1);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(::QueryServiceConfigW(s, qc, size, &size)) << ::GetLastError();
  EXPECT_EQ(
      platform::windows::Narrow(qc->lpBinaryPathName),
      R"("C:\Program Files\Ostrel Test\absent.exe" run --level=Info "two words" "say \"hi\"" C:\end\)");
  EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(qc->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(platform::windows::Narrow(qc->lpDisplayName), config_.name + " (display)");
  // The manager keeps the dependencies in the service's key; Wine's QueryServiceConfigW leaves
  // them out of its answer, so they are read where both keep them.
  auto [depsType, deps] = registryValue(
      L"SYSTEM\\CurrentControlSet\\Services\\" + platform::windows::Widen(config_.name),
      L"DependOnService");
  EXPECT_EQ(depsType, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(asText(deps), std::string("Afd\0Tcpip\0\0", 11));
  EXPECT_EQ(platform::windows::Narrow(qc->lpServiceStartName ? qc->lpServiceStartName : L""),
            "LocalSystem");

  size = 0;
  (void)::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  std::vector<uint64_t> dbuf(size / sizeof(uint64_t) + 1);
  auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  ASSERT_TRUE(::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(desc),
                                     size, &size))
      << ::GetLastError();
  EXPECT_EQ(platform::windows::Narrow(desc->lpDescription ? desc->lpDescription : L""),
            "Süd door test controller");
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);

  auto [fileType, file] = sourceValue(L"EventMessageFile");
  EXPECT_EQ(fileType, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(asText(file), std::string("%SystemRoot%\\System32\\EventCreate.exe") + '\0');
  auto [typesType, types] = sourceValue(L"TypesSupported");
  EXPECT_EQ(typesType, static_cast<DWORD>(REG_DWORD));
  ASSERT_EQ(types.size(), sizeof(DWORD));
  DWORD typesValue = 0;
  std::memcpy(&typesValue, types.data(), sizeof typesValue);
  EXPECT_EQ(typesValue, 7u);

  err = svc_->Uninstall();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(installed());
  EXPECT_FALSE(sourceExists());
}

TEST_F(ManagerTest, SecondInstallAndSecondUninstallFailWithTheirTexts) {
  auto err = svc_->Install();
  ASSERT_FALSE(err) << err.Text();
  err = svc_->Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "service " + config_.name + " already exists");
  EXPECT_TRUE(installed());
  EXPECT_TRUE(sourceExists()) << "the failed install took the first one's source away";

  err = svc_->Uninstall();
  ASSERT_FALSE(err) << err.Text();
  err = svc_->Uninstall();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "service " + config_.name + " is not installed");
}

// A source left by an earlier install (or made by hand) is used as it is.
TEST_F(ManagerTest, AnExistingEventSourceIsAccepted) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey().c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD types = EVENTLOG_ERROR_TYPE;
  ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof types);
  ::RegCloseKey(key);

  auto err = svc_->Install();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(installed());
  auto [type, data] = sourceValue(L"TypesSupported");
  ASSERT_EQ(data.size(), sizeof(DWORD));
  DWORD stored = 0;
  std::memcpy(&stored, data.data(), sizeof stored);
  EXPECT_EQ(stored, static_cast<DWORD>(EVENTLOG_ERROR_TYPE));

  err = svc_->Uninstall();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(sourceExists());
}

// Start and stop report what the manager says, in its words; the command adds its own context.
TEST_F(ManagerTest, StartAndStopGiveTheSystemsText) {
  struct Case {
    const char* name;
    bool install;
    std::function<errors::Error(Service&)> op;
    DWORD code;
  } cases[] = {
      {"start, not installed", false, [](Service& s) { return s.Start(); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop, not installed", false, [](Service& s) { return s.Stop(); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop, installed but not running", true, [](Service& s) { return s.Stop(); },
       ERROR_SERVICE_NOT_ACTIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install) {
      auto err = svc_->Install();
      ASSERT_FALSE(err) << err.Text();
    }
    auto err = c.op(*svc_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), systemText(c.code));
    if (c.install) {
      err = svc_->Uninstall();
      EXPECT_FALSE(err) << err.Text();
    }
  }
  EXPECT_FALSE(program_.started) << "nothing may start the program in this process";
}

}  // namespace
}  // namespace platform::service
