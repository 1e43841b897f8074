#include "pkg/terminal/tty/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/terminal/tty/identity.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace tty = terminal::tty;
namespace serial = platform::serial;
namespace fs = std::filesystem;

// A /dev of its own: two device files, and serial/by-path, serial/by-id with links to them as
// udev makes them. ttyUSB1 has a by-path link only (as a device without a serial number has).
struct FakeDev {
  testsupport::TempDir dir{"naming"};
  std::string usb0 = dir.Path() + "/ttyUSB0", usb1 = dir.Path() + "/ttyUSB1";
  std::string root = dir.Path() + "/serial";
  std::string path0 = root + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  std::string path1 = root + "/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0";
  std::string id0 = root + "/by-id/usb-Scanner_0001-if00-port0";

  FakeDev() {
    for (const auto& f : {usb0, usb1}) std::ofstream(f).put('\n');
    fs::create_directories(root + "/by-path");
    fs::create_directories(root + "/by-id");
    fs::create_symlink("../../ttyUSB0", path0);
    fs::create_symlink("../../ttyUSB1", path1);
    fs::create_symlink("../../ttyUSB0", id0);
    // Left by a device that is gone: leads nowhere, names nothing.
    fs::create_symlink("../../ttyUSB7", root + "/by-id/usb-Gone_0007-if00-port0");
  }
  std::vector<serial::PortDetails> ports() const {
    serial::PortDetails a, b;
    a.name = usb0;
    b.name = usb1;
    return {a, b};
  }
};

TEST(NamingTest, EachNamingGivesItsNameAndIdentity) {
  FakeDev dev;
  struct {
    tty::Naming naming;
    std::string want0, want1;  // names of ttyUSB0 and ttyUSB1
    int warnings;
  } cases[] = {
      {tty::Naming::Device, dev.usb0, dev.usb1, 0},
      {tty::Naming::ByPath, dev.path0, dev.path1, 0},
      // ttyUSB1 has no by-id link: its device name, with a warning.
      {tty::Naming::ByID, dev.id0, dev.usb1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tty::Name(c.naming)));
    testsupport::ScopedLogCapture logs;
    auto named = tty::NameReaderPorts(dev.ports(), c.naming, {dev.root});
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].port.name, c.want0);
    EXPECT_EQ(named[1].port.name, c.want1);
    // Every name is there whatever the naming, for the readers command and the roles.
    EXPECT_EQ(named[0].names.device, dev.usb0);
    EXPECT_EQ(named[0].names.byPath, dev.path0);
    EXPECT_EQ(named[0].names.byID, dev.id0);
    EXPECT_EQ(named[1].names.byID, "");
    int warnings = 0;
    for (const auto& e : logs->Entries()) {
      if (e.level != platform::log::Level::Warn) continue;
      ++warnings;
      EXPECT_EQ(e.Field("port"), dev.usb1);
      EXPECT_EQ(e.message, "no stable link for serial port, its device name is used");
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(NamingTest, ByPathNamesFollowTheSocketNotThePlugOrder) {
  // The same two readers, found in the other order after a reboot: ttyUSB0 is now the one in
  // socket 3. Their by-path names, and so their identities, stay with the sockets.
  FakeDev dev;
  auto before = tty::NameReaderPorts(dev.ports(), tty::Naming::ByPath, {dev.root});
  fs::remove(dev.path0);
  fs::remove(dev.path1);
  fs::create_symlink("../../ttyUSB1", dev.path0);
  fs::create_symlink("../../ttyUSB0", dev.path1);
  auto after = tty::NameReaderPorts(dev.ports(), tty::Naming::ByPath, {dev.root});
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(tty::ReaderID(before[0].port.name), tty::ReaderID(after[1].port.name));
  EXPECT_EQ(tty::ReaderID(before[1].port.name), tty::ReaderID(after[0].port.name));
  EXPECT_EQ(after[0].port.name, dev.path1);
}

TEST(NamingTest, MissingLinksFallBackToTheDeviceNameWarnedOnce) {
  FakeDev dev;
  fs::remove_all(dev.root);  // an old udev, or no USB port at all
  testsupport::ScopedLogCapture logs;
  std::set<std::string> warned;
  for (int look = 0; look < 3; ++look) {
    auto named = tty::NameReaderPorts(dev.ports(), tty::Naming::ByPath, {dev.root}, &warned);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].port.name, dev.usb0);
    EXPECT_EQ(named[1].port.name, dev.usb1);
  }
  int warnings = 0;
  for (const auto& e : logs->Entries()) warnings += e.level == platform::log::Level::Warn;
  EXPECT_EQ(warnings, 2);  // one per port, not one per look
}

TEST(NamingTest, ParseNaming) {
  EXPECT_EQ(tty::ParseNaming("device"), tty::Naming::Device);
  EXPECT_EQ(tty::ParseNaming("by-path"), tty::Naming::ByPath);
  EXPECT_EQ(tty::ParseNaming("by-id"), tty::Naming::ByID);
  for (const char* bad : {"", "by_path", "ByPath", "byid", "Device "}) {
    EXPECT_FALSE(tty::ParseNaming(bad)) << bad;
  }
}

TEST(RoleTest, IdentityOrAnyNameOfThePort) {
  FakeDev dev;
  auto named = tty::NameReaderPorts(dev.ports(), tty::Naming::Device, {dev.root});
  ASSERT_EQ(named.size(), 2u);
  const auto& names = named[0].names;
  const std::string id = tty::ReaderID(dev.usb0);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct {
    std::string role;
    bool has;
  } cases[] = {
      {id, true},
      {upper, true},  // a UUID's letters are the same in either case
      {tty::ReaderID(dev.usb1), false},
      {tty::ReaderID(dev.path0), false},  // the identity of another naming's name is not its own
      {dev.usb0, true},
      {dev.path0, true},  // a by-path name finds its port under the device naming
      {dev.id0, true},
      {dev.usb1, false},
      {dev.path1, false},
      {"", false},
      {id.substr(0, 35), false},  // not an identity, and no port's name
      {id + "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(tty::HasRole(c.role, id, names), c.has);
  }
  EXPECT_TRUE(tty::IsReaderID(id));
  EXPECT_FALSE(tty::IsReaderID("9a58e45b_620b-52d6-a3c9-927e7b08fe8f"));
  EXPECT_FALSE(tty::IsReaderID("9a58e45b-620b-52d6-a3c9-927e7b08fe8g"));
  EXPECT_FALSE(tty::IsReaderID(dev.usb0));
}

}  // namespace
