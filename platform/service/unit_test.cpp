#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service/service.h"

namespace platform::service {
namespace {

TEST(UnitFile, Layout) {
  Config c{"tilo",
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
  EXPECT_EQ(UnitFile(c, "/opt/ostrel/bin/Ostrel"),
            "[Unit]\n"
            "Description=Fenwa - tilo: Integrated controller for Belmora\n"
            "Documentation=man:Ostrel(8)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/ostrel/bin/Ostrel\" \"run\" \"--level=Info\" \"--terminal=true\"\n"
            "WorkingDirectory=/srv/door\n"
            "Restart=no\n"
            "WatchdogSec=30s\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=30\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "AmbientCapabilities=\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "DevicePolicy=closed\n"
            "DeviceAllow=char-ttyUSB rw\n"
            "DeviceAllow=char-ttyACM rw\n"
            "DeviceAllow=char-ttyS rw\n"
            "DeviceAllow=char-ttyAMA rw\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RemoveIPC=yes\n"
            "PrivateMounts=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged\n"
            "SystemCallErrorNumber=EPERM\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

// What the settings switch on: the ports they name, the udev monitor's netlink socket and the GPIO
// chips. A unit that forgot them would block the feature without a word from the program.
TEST(UnitFile, DevicesAndAddressFamiliesFollowTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool netlink;
    bool gpio;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"USB readers, polling",
       {},
       false,
       false,
       {"RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n", "DeviceAllow=char-ttyUSB rw\n",
        "DeviceAllow=char-ttyS rw\n", "DeviceAllow=char-ttyAMA rw\n"},
       {"AF_NETLINK", "DeviceAllow=/dev", "gpiochip"}},
      {"hot-plug",
       {},
       true,
       false,
       {"RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"},
       {"gpiochip"}},
      // Every chip by its device class (the kernel's name in /proc/devices): the setting may name a
      // chip by its label. Sockets stay as they were; GPIO needs none.
      {"GPIO pins",
       {},
       false,
       true,
       {"DeviceAllow=char-gpiochip rw\n", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
        "DeviceAllow=char-ttyUSB rw\n"},
       {"AF_NETLINK", "DeviceAllow=/dev"}},
      {"listed ports",
       {"/dev/ttyS4", "/dev/ttyXRUSB0", "/dev/serial/by-id/usb-FTDI_X-if00-port0"},
       false,
       false,
       {"DeviceAllow=/dev/ttyS4 rw\n", "DeviceAllow=/dev/ttyXRUSB0 rw\n",
        "DeviceAllow=/dev/serial/by-id/usb-FTDI_X-if00-port0 rw\n"},
       {}},
      // What the parser would split or expand, and what is no device, never reaches the unit.
      {"unsafe names",
       {"/dev/tty 1", "/dev/tty%n", "/etc/passwd", "/dev/../etc/x", "ttyS0"},
       false,
       false,
       {},
       {"DeviceAllow=/", "DeviceAllow=tty", "DeviceAllow=\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{"tilo", "", "", "", {"run"}, true, true, "", {}, {}, false};
    cfg.devices = c.devices;
    cfg.netlink = c.netlink;
    cfg.gpio = c.gpio;
    const std::string unit = UnitFile(cfg, "/usr/bin/Ostrel");
    for (const auto& line : c.present) EXPECT_NE(unit.find(line), std::string::npos) << line;
    for (const auto& text : c.absent) EXPECT_EQ(unit.find(text), std::string::npos) << text;
  }
}

TEST(UnitFile, ArgumentsAreQuotedAgainstExpansion) {
  Config c{"tilo", "",    "", "", {"run", "a b", "say \"hi\"", "$HOME", "100%", "back\\slash"},
           true,   false, "", {}, {},
           false};
  auto unit = UnitFile(c, "/opt/my app/Ostrel");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my app/Ostrel\" \"run\" \"a b\" \"say \\\"hi\\\"\" "
                      "\"$$HOME\" \"100%%\" \"back\\\\slash\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=tilo\n"), std::string::npos);
  EXPECT_EQ(unit.find("WorkingDirectory"), std::string::npos);
}

// The lines that depend on the settings: restart, account, writable folders, and the home and
// temporary folders kept reachable for a program that lives there.
TEST(UnitFile, SettingsDependentLines) {
  struct Case {
    const char* name;
    std::string executable;
    std::string workingDirectory;
    std::string user;
    std::vector<std::string> writable;
    bool keepAlive;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"packaged",
       "/usr/bin/Ostrel",
       "",
       "ostrel",
       {"/etc/Fenwa/tilo", "/var/log/Fenwa/tilo", "/var/lib/Fenwa/tilo"},
       true,
       {"Restart=on-failure\n", "RestartSec=2s\n", "RestartPreventExitStatus=78\n", "User=ostrel\n",
        "Group=ostrel\n", "SupplementaryGroups=dialout\n",
        "ReadWritePaths=\"/etc/Fenwa/tilo\" \"/var/log/Fenwa/tilo\" \"/var/lib/Fenwa/tilo\"\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n"},
       {"Restart=no", "WorkingDirectory"}},
      {"root, no restart",
       "/usr/bin/Ostrel",
       "/srv/door",
       "",
       {},
       false,
       {"Restart=no\n", "ProtectSystem=strict\n"},
       {"RestartSec", "RestartPreventExitStatus", "User=", "Group=", "SupplementaryGroups",
        "ReadWritePaths"}},
      {"folder names quoted",
       "/usr/bin/Ostrel",
       "",
       "door%op",
       {"/srv/my logs", "/srv/50%", "/srv/a\"b"},
       true,
       {"User=door%%op\n", "ReadWritePaths=\"/srv/my logs\" \"/srv/50%%\" \"/srv/a\\\"b\"\n"},
       {}},
      {"build folder in a home",
       "/home/ana/ostrel/build/Ostrel",
       "/home/ana/ostrel/build",
       "",
       {"/etc/Fenwa/tilo"},
       true,
       {"ProtectHome=read-only\n", "PrivateTmp=yes\n"},
       {"ProtectHome=yes"}},
      {"root's home",
       "/usr/bin/Ostrel",
       "/root",
       "",
       {},
       true,
       {"ProtectHome=read-only\n"},
       {"ProtectHome=yes"}},
      {"log folder in a home",
       "/usr/bin/Ostrel",
       "",
       "",
       {"/home/ana/log"},
       true,
       {"ProtectHome=read-only\n"},
       {"ProtectHome=yes"}},
      {"a folder named like a home is no home",
       "/homework/Ostrel",
       "/rootfs",
       "",
       {"/tmpdata"},
       true,
       {"ProtectHome=yes\n", "PrivateTmp=yes\n"},
       {"read-only"}},
      {"build folder in /tmp",
       "/tmp/build/Ostrel",
       "/tmp/build",
       "",
       {},
       true,
       {"ProtectHome=yes\n"},
       {"PrivateTmp"}},
      {"data in /var/tmp", "/usr/bin/Ostrel", "", "", {"/var/tmp/door"}, true, {}, {"PrivateTmp"}},
  };
  for (const auto& tc : cases) {
    Config c{"tilo", "", "", tc.workingDirectory, {"run"}, true, tc.keepAlive, "", {}, {}, false};
    c.user = tc.user;
    c.writablePaths = tc.writable;
    auto unit = UnitFile(c, tc.executable);
    for (const auto& line : tc.present) {
      EXPECT_NE(unit.find(line), std::string::npos) << tc.name << ": no " << line << "\n" << unit;
    }
    for (const auto& text : tc.absent) {
      EXPECT_EQ(unit.find(text), std::string::npos) << tc.name << ": has " << text << "\n" << unit;
    }
  }
}

}  // namespace
}  // namespace platform::service
