// The access terminal: the readers' access loops, the door pins they drive, and the status
// heartbeat.
//
//   auto* c = controller::New();   // the process's controller; the heartbeat starts here
//   c->Start(stop);                // waits for a reader, then serves each role reader in a task
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quorix/pkg/devices/devices.h"
#include "pkg/access/access.h"
#include "pkg/client/transport.h"
#include "pkg/controller/hotplug.h"
#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/numbers.h"
#include "platform/context/context.h"
#include "platform/errors/result.h"

namespace controller {

// The code that pulses the signal output without asking the events server.
inline constexpr const char* kReleaseCode = "#FYCOMFW#";

// Pins of the two reader roles and the ones they share.
using terminal::gpio::kEntryConfirm;
using terminal::gpio::kEntryEnter;
using terminal::gpio::kEntryInput;
using terminal::gpio::kExitConfirm;
using terminal::gpio::kExitEnter;
using terminal::gpio::kExitInput;
using terminal::gpio::kSensor;
using terminal::gpio::kSignal;

// The waits of the controller. The defaults are the ones a door needs; tests shorten them.
struct Durations {
  std::chrono::milliseconds capturePause{2000};  // after a failed capture
  std::chrono::milliseconds releasePulse{2000};  // signal output for the release code
  std::chrono::milliseconds enterWindow{4000};   // enter output, unless a passage cuts it short
  std::chrono::milliseconds sensorWindow{4000};  // how long the sensor is listened on
  std::chrono::milliseconds confirmPulse{2000};  // confirmation output after a passage
  std::chrono::milliseconds readyPulse{1000};    // signal output once readers are there
  std::chrono::milliseconds deviceWait{2000};    // between enumerations while none is attached
  std::chrono::milliseconds heartbeat{30000};    // between status heartbeats
  std::chrono::milliseconds rescan{1000};  // hot-plug: longest wait between looks at the readers
  // Door supervision: how long a door may stay open after an authorised opening ([pins]
  // held_open), and how long after the enter output went off an opening still counts as one.
  std::chrono::milliseconds heldOpen{30000};
  std::chrono::milliseconds doorGrace{1000};
};

class OfflineGrants;
class DoorSupervisor;

// What an access loop needs besides its reader and pins.
struct LoopOptions {
  Durations durations;
  client::Client client = client::NewClient();
  // Grants of the events server that a code may pass on while the server is unreachable, shared
  // by the loops; nullptr: off (see offline.h).
  std::shared_ptr<OfflineGrants> offline;
  // Set: a failed capture means the reader went away. It is handed here, and the loop ends at
  // once instead of pausing and trying again (the hot-plug watcher serves the reader again when
  // it is back). Unset: the failure is logged and the capture tried again after capturePause.
  std::function<void(const platform::errors::Error&)> readerGone;
};

// Serves one reader: each code it sends is either the release code, which pulses signalOut, or is
// put to the events server for direction (2 exit, anything else entry); a grant pulses enterOut,
// listens on sensor and, on a passage, pulses confirmOut. Runs until ctx ends (the controller's
// never does); ctx is also the parent of every pulse. access and roleInput are held, not used.
void EnableReaderOnline(
    const platform::context::Context& ctx, std::shared_ptr<pkg::access::access> access,
    Quorix::devices::DevicePtr reader, std::shared_ptr<terminal::gpio::Pin> roleInput,
    int direction, std::shared_ptr<terminal::gpio::Pin> enterOut,
    std::shared_ptr<terminal::gpio::Pin> confirmOut, std::shared_ptr<terminal::gpio::Pin> sensor,
    std::shared_ptr<terminal::gpio::Pin> signalOut, const LoopOptions& options = {});

struct Options {
  LoopOptions loop;
  // Reader identities of the two roles; empty: the [readers] settings of the configuration.
  std::string entryID;
  std::string exitID;
  // Where readers and pins come from; empty: the process's reader and pin managers.
  std::function<Quorix::devices::Manager*()> readers;
  std::function<platform::errors::Result<terminal::gpio::Manager*>()> pins;
  // Whether readers are taken up and given up as they come and go; empty: [readers] hotplug.
  std::optional<bool> hotplug;
  // What wakes the hot-plug watcher; empty: NewSystemArrivals over the [readers] ports.
  std::function<std::unique_ptr<Arrivals>()> arrivals;
};

class controler {
 public:
  // Sends the first heartbeat at once and then one per heartbeat period, on a task of its own.
  explicit controler(Options options = {});
  // Ends the heartbeat and the access loops (the process's controller is never destroyed).
  ~controler();
  controler(const controler&) = delete;
  controler& operator=(const controler&) = delete;

  // Waits until a reader is attached, pulses the signal output, opens the entry and exit readers
  // and starts an access loop for each. A role ([readers] entry or exit) names its reader by
  // identity or by any of its port names (tty::HasRole). With hot-plug, a watcher task then looks
  // at the readers whenever the arrivals say so: a role reader that appears gets its loop; one
  // that goes away writes one error entry ("reader gone") and, back, one info entry ("reader
  // back"); a port never has two loops. Errors: unreadable [readers] settings ("can't read reader
  // settings" logged), one identity for both roles ("can't assign reader roles" logged), the pin
  // manager's ("can't open gpio" logged), an enumeration's, a role reader's open error ("can't
  // open" logged). With stop: a stop while waiting for readers returns its reason
  // (platform::context::Canceled) at once.
  platform::errors::Error Start();
  platform::errors::Error Start(const platform::context::Context& stop);

  // Ends the watcher, the access loops (their readers closed) and the heartbeat, and waits for
  // them. A reader left open at exit keeps a pseudo-terminal's exclusive-use flag, and the next
  // start, without root, could not open it. With patience, for a process about to end: a loop
  // still busy then (a request to the events server takes its time-out) is left to the end of
  // the process, its reader closed, and nothing else is waited for.
  void Stop(std::optional<std::chrono::milliseconds> patience = std::nullopt);

  // The heartbeat task's body: never returns.
  void Status();

  // True while the heartbeat task keeps its pace: its last heartbeat began within one period and
  // one request's time-out of now, with one more period to spare. The service's watchdog asks;
  // the observation listener's /livez judges by the same allowance.
  bool HeartbeatAlive(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  void heartbeats(const platform::context::Context& ctx);
  // How long after a heartbeat began the next one must have begun.
  std::chrono::nanoseconds beatAllowance() const;
  struct role {
    std::string id;         // identity or port name
    std::string_view name;  // observe::RoleName's
    int input, direction, enter, confirm;
  };
  // What became of one reader, by identity; under loopsMu_.
  struct served {
    bool running = false;     // its loop has not returned
    bool gone = false;        // its loop ended on a failed capture
    bool openFailed = false;  // logged since it was last served
    bool twoRoles = false;    // logged
    bool noRole = false;      // logged
  };
  // Starts the loop of reader if it has a role and none runs. again: a watcher's look, which logs
  // each failure once and returns none; otherwise the start-up's errors.
  platform::errors::Error serve(const Quorix::devices::DevicePtr& reader, bool again);
  void watch(Quorix::devices::Manager* readers, std::unique_ptr<Arrivals> arrivals,
             std::map<std::string, std::string> present);
  void startLoop(Quorix::devices::DevicePtr reader, const role& r, const std::string& port);
  // Door supervision for each side whose door contact or request-to-exit button pins maps.
  void superviseDoors(terminal::gpio::Manager* pins);
  // The enter output a side's loop pulses: the door supervisor's, where one watches that side.
  std::shared_ptr<terminal::gpio::Pin> enterOutput(int number);

  const Options options_;
  std::shared_ptr<pkg::access::access> access_;
  // The life of the heartbeat and the loops: never ends for the process's controller.
  platform::context::Context life_;
  platform::context::CancelFunc end_;
  std::thread heartbeat_;
  // When the last heartbeat began, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> lastBeat_;
  std::mutex loopsMu_;
  std::condition_variable loopEnded_;
  int running_ = 0;  // loops that have not returned yet
  struct loopTask {
    std::thread task;
    Quorix::devices::DevicePtr reader;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Loops ended by a gone reader are joined when the next one starts.
  std::vector<loopTask> loops_;
  std::map<std::string, served> served_;
  // Set by Start before any loop or the watcher runs.
  std::vector<role> roles_;
  terminal::gpio::Manager* pins_ = nullptr;
  std::shared_ptr<terminal::gpio::Pin> sensor_, signal_;
  bool hotplug_ = false;
  std::thread watcher_;
  // By enter output; set by Start before any loop runs, ended by Stop. Last: they go first, while
  // the pins and the life they use are still there.
  std::mutex doorsMu_;
  std::map<int, std::unique_ptr<DoorSupervisor>> doors_;
};

// The port a reader is on: its port name, or its identity for a reader without one.
std::string portOf(const Quorix::devices::DevicePtr& reader);

// The process's controller, created with the production settings on the first call; later calls
// (from any task) give the same one.
controler* New();
// The process's controller if New has made it, else nullptr (a stop must not start one).
controler* Made();

}  // namespace controller
