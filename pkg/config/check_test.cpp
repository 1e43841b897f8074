#include "pkg/config/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace toml = platform::toml;
using config::KeyType;

const config::KnownKeys kKnown = {
    {"log", KeyType::Table},
    {"log.level", KeyType::Text},
    {"log.mode", KeyType::TextList},
    {"log.file", KeyType::Table},
    {"log.file.max_size", KeyType::Integer},
    {"log.file.max_backups", KeyType::Int32},
    {"log.file.compress", KeyType::Boolean},
    {"server", KeyType::Table},
    {"server.ip", KeyType::Text},
    {"server.port", KeyType::UInt32},
};

TEST(NearestKeyTest, Suggestions) {
  struct Case {
    const char* key;
    const char* want;  // "" when nothing is close enough
  };
  const Case cases[] = {
      {"log.levle", "log.level"},   // two letters swapped
      {"log.lvel", "log.level"},    // one left out
      {"LOG.LEVELS", "log.level"},  // case does not count as an edit
      {"log.file.max_sise", "log.file.max_size"},
      {"sever.port", "server.port"},  // the slip in the table's name
      {"sever", "server"},            // a table is a candidate too
      {"log.file.max_backup", "log.file.max_backups"},
      {"colour", ""},          // nothing alike
      {"server.address", ""},  // too far from ip and port
      {"x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::NearestKey(c.key, kKnown), c.want) << c.key;
  }
}

TEST(CheckTreeTest, Findings) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> want;  // Finding::Text() of each, in order
  };
  const Case cases[] = {
      {"clean, in any case and loosely typed",
       "[LOG]\nLevel = 'Info'\nmode = 'file,console'\n[log.file]\nmax_size = '1024'\n"
       "compress = 'true'\n[server]\nip = '10.0.0.1'\nport = '8080'\n",
       {}},
      {"misspelt key with its line",
       "[log]\nlevel = 'Info'\nlevle = 'Debug'\n",
       {R"(unknown key "log.levle" in f.toml:3 (did you mean "log.level"?))"}},
      {"unknown table reported once, not its keys",
       "[sever]\nip = '1.2.3.4'\nport = 80\n",
       {R"(unknown key "sever" in f.toml:1 (did you mean "server"?))"}},
      {"unknown key without suggestion",
       "colour = 'red'\n",
       {R"(unknown key "colour" in f.toml:1)"}},
      {"dotted key and findings in file order",
       "zzz = 1\n[log]\nfile.max_sise = 1\n",
       {R"(unknown key "zzz" in f.toml:1)",
        R"(unknown key "log.file.max_sise" in f.toml:3 (did you mean "log.file.max_size"?))"}},
      {"integer field given a word",
       "[log.file]\nmax_size = 'ten'\n",
       {"wrong type for \"log.file.max_size\" in f.toml:2: expected integer"}},
      {"port out of range",
       "[server]\nport = -1\n",
       {"wrong type for \"server.port\" in f.toml:2: expected unsigned 32-bit integer"}},
      // An address stored through the API that no request could reach.
      {"port above 65535",
       "[server]\nip = '1.2.3.4'\nport = 70000\n",
       {"unusable value for \"server.port\" in f.toml:3: 70000 is not a port (1 to 65535)"}},
      {"port 0 written as text",
       "[server]\nport = '0'\n",
       {"unusable value for \"server.port\" in f.toml:2: 0 is not a port (1 to 65535)"}},
      {"URL for an address",
       "[server]\nip = 'http://x/'\nport = 80\n",
       {"unusable value for \"server.ip\" in f.toml:2: \"http://x/\" is neither an IPv4 address "
        "nor a host name"}},
      {"both, long address cut short",
       "[server]\nip = '" + std::string(100, 'a') + "'\nport = 0\n",
       {"unusable value for \"server.ip\" in f.toml:2: \"" + std::string(64, 'a') +
            "...\" is neither",
        "unusable value for \"server.port\" in f.toml:3: 0 is not"}},
      {"usable host name and port", "[server]\nip = 'events.example.com'\nport = 65535\n", {}},
      {"table where a text belongs",
       "[log.level]\nx = 1\n",
       {"wrong type for \"log.level\" in f.toml:1: expected text"}},
      {"text where a table belongs",
       "log = 'x'\n",
       {"wrong type for \"log\" in f.toml:1: expected table"}},
      {"list of tables for a list of texts",
       "[log]\nmode = [{a = 1}]\n",
       {"wrong type for \"log.mode\" in f.toml:2: expected list of texts"}},
  };
  for (const auto& c : cases) {
    toml::Positions pos;
    auto tree = toml::Parse(c.doc, "f.toml", &pos);
    ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree.error().Text();
    auto found = config::CheckTree(*tree, pos, "f.toml", kKnown);
    ASSERT_EQ(found.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < found.size(); ++i) {
      // Wrong types end with the decoder's own reason in brackets; the start is what matters.
      EXPECT_TRUE(found[i].Text().starts_with(c.want[i]))
          << c.name << ": " << found[i].Text() << "\nwant: " << c.want[i];
    }
  }
}

TEST(ProgramKeysTest, EmbeddedAndDocumentedKeys) {
  const auto& known = config::ProgramKeys();
  struct Case {
    const char* key;
    KeyType type;
  };
  const Case cases[] = {
      {"log.level", KeyType::Text},
      {"log.file.max_size", KeyType::Integer},
      {"log.file.max_backups", KeyType::Int32},
      {"log.file.compress", KeyType::Boolean},
      {"log.mode", KeyType::TextList},
      {"cron.enabled", KeyType::Text},
      {"api.max_response_items", KeyType::Text},
      {"vendor.vendormainfolder", KeyType::Text},
      {"path.linux.sslkey", KeyType::Text},
      {"path.windows.data", KeyType::Text},
      {"terminal.serial_number", KeyType::Text},
      {"terminal.report_details", KeyType::Boolean},
      {"server.ip", KeyType::Text},
      {"server.port", KeyType::UInt32},
      {"readers.ports", KeyType::TextList},
      {"readers.entry", KeyType::Text},
      {"readers.exit", KeyType::Text},
      {"cron.services_health_check", KeyType::Table},
  };
  for (const auto& c : cases) {
    auto it = known.find(c.key);
    ASSERT_NE(it, known.end()) << c.key;
    EXPECT_EQ(it->second, c.type) << c.key;
  }
  EXPECT_EQ(known.count("log.levle"), 0u);
}

}  // namespace
