// The service manager: install, remove, start and stop the program as a system service, and run it
// until the manager (or Ctrl+C in a terminal) tells it to stop. On Linux this is systemd, on
// Windows the service control manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace platform::service {

struct Config {
  std::string name;         // unit name without ".service"
  std::string displayName;  // shown with the description
  std::string description;
  std::string workingDirectory;        // install only; empty: none
  std::vector<std::string> arguments;  // install only: given to the program at start
  bool runAtLoad = false;              // install only: start at boot
  bool keepAlive = false;              // install only: restart when it fails
  // Install only, systemd only. The account the service runs as, with its group and the serial
  // ports' group; empty: root.
  std::string user;
  // Install only, systemd only: the folders the service writes. The rest of the file system is
  // read-only to it.
  std::vector<std::string> writablePaths;
  // Install only, systemd only: device nodes the service opens beyond the serial device classes
  // (a reader's port as listed, resolved through its links).
  std::vector<std::string> devices;
  // Install only, systemd only: the service opens netlink sockets (the udev monitor of hot-plug).
  bool netlink = false;
  // Install only, systemd only: the service drives GPIO lines through the GPIO character devices.
  bool gpio = false;
};

// The exit status of a start that failed on its settings, under systemd: the unit does not restart
// the service for it (RestartPreventExitStatus), since only an operator's edit can help. Everywhere
// else such a start ends with the status of every fatal error, 255.
inline constexpr int kSettingsExitStatus = 78;  // EX_CONFIG of sysexits.h

// The exit status for a start that failed on its settings: kSettingsExitStatus when systemd
// started the process (see Interactive), 255 otherwise.
int SettingsFailureStatus();

class Service;

// What the manager starts and stops. Start must return promptly; Stop returns once stopped.
class Program {
 public:
  virtual ~Program() = default;
  virtual errors::Error Start(Service& s) = 0;
  virtual errors::Error Stop(Service& s) = 0;
};

// Messages for the operator: the console in a terminal, the system log under the manager.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual errors::Error Info(const std::string& text) = 0;
  virtual errors::Error Error(const std::string& text) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Starts the program, waits for the stop signal (SIGINT or SIGTERM; on Windows Ctrl+C, Ctrl+Break
  // or the console's close, logoff and shutdown events), stops the program. The process must have
  // called BlockStopSignals before it started any thread.
  virtual errors::Error Run() = 0;
  virtual errors::Error Install() = 0;
  virtual errors::Error Uninstall() = 0;
  virtual errors::Error Start() = 0;
  // Asks the manager to stop the service and waits until it is no longer active.
  virtual errors::Error Stop() = 0;
  virtual errors::Result<std::shared_ptr<service::Logger>> Logger() = 0;
};

// Where the systemd implementation finds the system; tests point these at temporary stand-ins.
// Windows has one service control manager and uses only the executable and the stop timings.
struct Environment {
  std::string systemdRuntime = "/run/systemd/system";  // exists when systemd is the manager
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::string executable;  // empty: the running program (/proc/self/exe, GetModuleFileNameW)
  std::chrono::milliseconds stopPoll{50};
  std::chrono::milliseconds stopWait{std::chrono::seconds(90)};
};

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (SIGPIPE on Linux; Windows has no such signal). For the whole process; call it first
// thing.
void IgnoreClosedPipes();

// Blocks SIGINT and SIGTERM (and the signals of OnOtherSignal) in the calling thread and so in
// every thread it starts afterwards: Run takes them with sigwait, which needs them blocked in all
// threads, or one that does not block them dies of them. Call it before the first thread starts. On
// Windows it installs the console control handler, which from then on keeps a Ctrl+C for Run
// instead of ending the process.
void BlockStopSignals();

// Called on the signal task with the name ("SIGHUP") of a signal that must neither stop the program
// nor end it: on Linux SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, which BlockStopSignals holds as well
// and Run takes while it waits. Without a handler they are ignored. Windows has none of them.
void OnOtherSignal(std::function<void(std::string_view name)> handler);

// Tells the service manager that the service has failed, ahead of the process's end through a
// fatal error: Windows's manager shows the service stopped with an error instead of running (Wine's
// would show it running for good). Run then never returns, so that the fatal error, not Run,
// ends the process. Does nothing outside a Run under the Windows dispatcher (systemd sees the
// process end by itself).
void ReportFatalStop();

// True unless systemd started this process (INVOCATION_ID set, or the parent is process 1); always
// true where there is no service system. On Windows: true when the process's token lists the
// interactive logon group before the service group, decided once per process.
bool Interactive(const Environment& env);

// A handle for program under config. Without a service system the handle fails with
// "No service system detected." unless runOnly is set (running in the foreground needs none).
errors::Result<std::unique_ptr<Service>> New(Program& program, Config config, bool runOnly = false,
                                             Environment env = {});

// True when the system has an account named name (never on Windows, whose services name none).
bool UserExists(const std::string& name);

// The unit file for config, the program at executable (exposed for tests and for a dry run): a
// notify service that restarts on failure, pings systemd's watchdog and runs confined to what
// it needs (its folders, the serial ports, IP and local sockets).
std::string UnitFile(const Config& config, const std::string& executable);

// The watchdog interval of the unit: the program pings at half of it (see Watchdog).
inline constexpr std::chrono::seconds kWatchdogInterval{30};

}  // namespace platform::service
