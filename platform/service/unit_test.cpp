#include <gtest/gtest.h>

#include <string>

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
           false};
  EXPECT_EQ(UnitFile(c, "/opt/ostrel/bin/Ostrel"),
            "[Unit]\n"
            "Description=Fenwa - tilo: Integrated controller for Belmora\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/ostrel/bin/Ostrel\" \"run\" \"--level=Info\" \"--terminal=true\"\n"
            "WorkingDirectory=/srv/door\n"
            "Restart=no\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=30\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, ArgumentsAreQuotedAgainstExpansion) {
  Config c{"tilo", "",   "", "", {"run", "a b", "say \"hi\"", "$HOME", "100%", "back\\slash"},
           true,   false};
  auto unit = UnitFile(c, "/opt/my app/Ostrel");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my app/Ostrel\" \"run\" \"a b\" \"say \\\"hi\\\"\" "
                      "\"$$HOME\" \"100%%\" \"back\\\\slash\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=tilo\n"), std::string::npos);
  EXPECT_EQ(unit.find("WorkingDirectory"), std::string::npos);
}

}  // namespace
}  // namespace platform::service
