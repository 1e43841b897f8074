#include "pkg/terminal/tty/settings.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <string>
#include <vector>

namespace {

namespace tty = terminal::tty;

TEST(ReaderSettingsTest, DecodedFromTheReadersTable) {
  struct {
    const char* what;
    std::string toml;
    std::vector<std::string> ports;
    std::string entry, exit, err;
  } cases[] = {
      {"absent", "[log]\nlevel = 'Info'\n", {}, tty::kEntryReaderID, tty::kExitReaderID, ""},
      {"ports only",
       "[readers]\nports = ['/dev/pts/3', '/dev/serial/by-id/x']\n",
       {"/dev/pts/3", "/dev/serial/by-id/x"},
       tty::kEntryReaderID,
       tty::kExitReaderID,
       ""},
      {"one text",
       "[Readers]\nPorts = '/dev/ttyS1'\n",
       {"/dev/ttyS1"},
       tty::kEntryReaderID,
       tty::kExitReaderID,
       ""},
      {"roles",
       "[readers]\nentry = '657d9093-775a-5432-9420-ff1456f5a13f'\nexit = 'b'\n",
       {},
       "657d9093-775a-5432-9420-ff1456f5a13f",
       "b",
       ""},
      {"not a table", "readers = 5\n", {}, "", "", "could not read reader settings: "},
      {"ports of tables",
       "[[readers.ports]]\na = 1\n",
       {},
       "",
       "",
       "could not read reader settings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::toml::Loader loader;
    ASSERT_FALSE(loader.Read(c.toml));
    auto s = tty::LoadReaderSettings(loader);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text().substr(0, c.err.size()), c.err) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Ports, c.ports);
    EXPECT_EQ(s->Entry, c.entry);
    EXPECT_EQ(s->Exit, c.exit);
  }
}

TEST(ReaderSettingsTest, NamingAndHotplug) {
  struct {
    std::string toml;
    tty::Naming naming;
    bool hotplug, error;
  } cases[] = {
      {"", tty::Naming::Device, false, false},
      {"[readers]\nnaming = 'by-path'\nhotplug = true\n", tty::Naming::ByPath, true, false},
      {"[readers]\nnaming = 'by-id'\nhotplug = 'false'\n", tty::Naming::ByID, false, false},
      // An unknown naming keeps today's names, with an error entry saying what is allowed.
      {"[readers]\nnaming = 'by-socket'\n", tty::Naming::Device, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    testsupport::ScopedLogCapture logs;
    platform::toml::Loader loader;
    ASSERT_FALSE(loader.Read(c.toml));
    auto s = tty::LoadReaderSettings(loader);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(tty::ReaderNaming(*s), c.naming);
    EXPECT_EQ(s->Hotplug, c.hotplug);
    bool logged = false;
    for (const auto& e : logs->Entries()) {
      if (e.level != platform::log::Level::Error) continue;
      logged = true;
      EXPECT_EQ(e.Field("key"), "readers.naming");
      EXPECT_NE(e.message.find("\"by-path\""), std::string::npos) << e.message;
    }
    EXPECT_EQ(logged, c.error);
  }
}

}  // namespace
