/*
 * Tests parsing, merging, key lookup and file loading through the public functions and Loader.
 * Most tests are table-driven: each case parses small TOML snippets and compares the resulting
 * Table trees, error texts or recorded positions. FileTest writes its documents into a temporary
 * folder, so those tests touch the real file system. The depth cases pin the nesting limit both
 * ways, one level under it and one level over it, for dotted keys, headers, lists and inline
 * tables. They also check that dots in numbers, strings and comments are not counted as levels.
 */
#include "platform/toml/loader.h"
#include "tests/support/system_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace toml = platform::toml;

// A document that fails to parse fails the current test and yields an empty Table, so the case's
// comparison still runs.
toml::Table parse(std::string_view text) {
  auto t = toml::Parse(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  return t ? *t : toml::Table{};
}

TEST(MergeTest, Rules) {
  struct Case {
    const char* name;
    const char* old;
    const char* add;
    const char* want;
    int reports;
  };
  // Each case gives old, add and the expected result as TOML, plus how many mismatches must be
  // reported; only the two cases that put a non-table over a table expect one.
  const Case cases[] = {
      {"absent key is added", "a = 1", "b = 2", "a = 1\nb = 2", 0},
      {"plain value replaced", "a = 1", "a = 2", "a = 2", 0},
      {"type may change", "a = 1", "a = 'x'", "a = 'x'", 0},
      {"list replaced whole", "a = ['file', 'console']", "a = ['x']", "a = ['x']", 0},
      {"empty list replaces", "a = ['file']", "a = []", "a = []", 0},
      {"tables merge key by key",
       "[log.file]\nlevel = ''\nmax_backups = 365\nfile_name = 'error.log'",
       "[log.file]\nmax_backups = 10",
       "[log.file]\nlevel = ''\nmax_backups = 10\nfile_name = 'error.log'", 0},
      {"deep tables merge", "[a.b.c]\nx = 1\ny = 2", "[a.b.c]\ny = 3\n[a.b.d]\nz = 4",
       "[a.b.c]\nx = 1\ny = 3\n[a.b.d]\nz = 4", 0},
      {"table replaces plain value", "a = 1", "[a]\nx = 1", "[a]\nx = 1", 0},
      {"plain value never replaces a table", "[log]\nlevel = 'Error'", "log = 'x'",
       "[log]\nlevel = 'Error'", 1},
      {"list never replaces a table", "[path.linux]\nlog = '/l'", "[path]\nlinux = ['/x']",
       "[path.linux]\nlog = '/l'", 1},
      {"keys compared ignoring case", "[vendor]\nproductName = 'tilo'",
       "[Vendor]\nPRODUCTNAME = 'other'", "[vendor]\nproductname = 'other'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toml::Table old = parse(c.old);
    std::vector<std::string> reports;
    // The callback replaces the default standard-output report, so mismatches are counted instead
    // of printed.
    toml::Merge(old, parse(c.add), [&](const std::string& r) { reports.push_back(r); });
    EXPECT_EQ(old, parse(c.want));
    EXPECT_EQ(static_cast<int>(reports.size()), c.reports);
  }
}

TEST(ParseTest, KeysAreLowerCasedAtEveryDepth) {
  toml::Loader l;
  // The document covers a plain key, headers, a dotted header, an array of tables and quoted
  // non-ASCII names, so lower-casing is seen at the root, in nested tables, inside a list and
  // outside ASCII.
  ASSERT_FALSE(l.Read(R"(
TopKey = 1
[Vendor]
ProductName = "tilo"
[Path.Linux]
SSLCert = "/c"
[[Readers.Ports]]
Name = "ttyS0"
["ÄRGER"]
"ÜBEL" = "x"
)"));
  const auto& t = l.Tree();
  ASSERT_TRUE(t.contains("topkey"));
  ASSERT_TRUE(t.contains("vendor"));
  EXPECT_TRUE(t.at("vendor").table.contains("productname"));
  EXPECT_TRUE(t.at("path").table.at("linux").table.contains("sslcert"));
  const auto& ports = t.at("readers").table.at("ports");
  ASSERT_EQ(ports.kind, toml::Value::Kind::Array);
  ASSERT_EQ(ports.array.size(), 1u);
  // Tables inside a list are lower-cased too, even though positions are not recorded for them.
  EXPECT_TRUE(ports.array[0].table.contains("name"));
  ASSERT_TRUE(t.contains("ärger"));
  EXPECT_TRUE(t.at("ärger").table.contains("übel"));

  for (const char* key : {"vendor.productname", "VENDOR.ProductName", "Vendor.PRODUCTNAME"}) {
    const toml::Value* v = l.Get(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->text, "tilo");
  }
  EXPECT_EQ(l.Get("vendor.missing"), nullptr);
  // productname holds text, so a further part cannot be followed.
  EXPECT_EQ(l.Get("vendor.productname.deeper"), nullptr);
  EXPECT_TRUE(l.IsSet("path.linux"));
  EXPECT_FALSE(l.IsSet("path.windows"));
}

TEST(ParseTest, KeysDifferingOnlyInCaseBecomeOne) {
  // Two headers that differ only in case give one "log" table holding the keys of both.
  toml::Table t = parse("[Log]\nLevel = 'a'\n[log]\nmode = ['file']\n");
  ASSERT_EQ(t.size(), 1u);
  const auto& log = t.at("log").table;
  EXPECT_TRUE(log.contains("level"));
  EXPECT_TRUE(log.contains("mode"));
}

TEST(ParseTest, ErrorsNameTheParserAndPlace) {
  struct Case {
    const char* text;
    unsigned line;
  };
  // Keys repeated with the same spelling and tables defined twice are parser errors, unlike keys
  // that differ only in case; each case names the line the error must point at.
  const Case cases[] = {{"a = ", 1},
                        {"[log]\nlevel = 'x\n", 2},
                        {"a = 1\na = 2\n", 2},
                        {"[a]\n[a]\n", 2},
                        {"x = [1, 2\n", 1}};
  for (const auto& c : cases) {
    auto t = toml::Parse(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    std::string text = t.error().Text();
    EXPECT_TRUE(text.starts_with("While parsing config: ")) << text;
    EXPECT_NE(text.find("(line " + std::to_string(c.line) + ","), std::string::npos) << text;
  }
}

// Joins n copies of part with sep between them: repeat("k", 3, ".") gives "k.k.k".
std::string repeat(std::string_view part, size_t n, std::string_view sep = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += part;
  }
  return out;
}

// Deep documents are refused with an error naming the file, never a crash: the parser and the
// tree walks recurse once per level. A value may sit 64 tables and lists deep.
TEST(ParseTest, NestingDepthIsBounded) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Counting levels: a 64-part dotted key puts its value at depth 64 and is accepted. A 64-part
  // header fails because its last table already sits at depth 64. The 32-part header plus a
  // 33-part key make 65 parts. Each "{b.c=" adds two levels, so 40 of them make 80.
  const Case cases[] = {
      {"dotted key of 10000 parts", repeat("k", 10000, ".") + " = 1", false},
      {"dotted key of 64 parts", repeat("k", 64, ".") + " = 1", true},
      {"dotted key of 65 parts", repeat("k", 65, ".") + " = 1", false},
      {"quoted parts count", repeat("'k.k'", 65, ".") + " = 1", false},
      {"header of 10000 parts", "[" + repeat("k", 10000, ".") + "]\na = 1", false},
      {"header of 63 parts", "[" + repeat("k", 63, ".") + "]\na = 1", true},
      {"header of 64 parts", "[" + repeat("k", 64, ".") + "]\na = 1", false},
      {"header and key add up", "[" + repeat("k", 32, ".") + "]\n" + repeat("k", 33, ".") + " = 1",
       false},
      {"lists 10000 deep", "a = " + repeat("[", 10000) + repeat("]", 10000), false},
      {"lists 63 deep", "a = " + repeat("[", 63) + "1" + repeat("]", 63), true},
      {"lists 64 deep", "a = " + repeat("[", 64) + "1" + repeat("]", 64), false},
      {"inline tables 10000 deep", "a = " + repeat("{b=", 10000) + "1" + repeat("}", 10000), false},
      {"inline tables 63 deep", "a = " + repeat("{b=", 63) + "1" + repeat("}", 63), true},
      {"inline tables 64 deep", "a = " + repeat("{b=", 64) + "1" + repeat("}", 64), false},
      {"inline tables with dotted keys", "a = " + repeat("{b.c=", 40) + "1" + repeat("}", 40),
       false},
      // Dots that are no key parts: numbers, strings and comments.
      {"many floats", "a = [" + repeat("1.5", 1000, ", ") + "]", true},
      {"float lists over lines", "a = [\n" + repeat("1.5", 1000, ",\n") + "\n]", true},
      {"dots in strings",
       "a = '" + repeat(".", 1000) + "'\nb = \"" + repeat(".", 1000) + "\"\nc = '''\n" +
           repeat(".", 1000) + "'''",
       true},
      {"escaped quote in a string", "a = \"\\\"" + repeat(".", 1000) + "\"", true},
      {"dots in a comment", "a = 1 # " + repeat(".", 1000), true},
      {"brackets in strings", "a = '" + repeat("[", 1000) + "'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = toml::Parse(c.text, "deep.toml");
    ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().Text());
    // Accepted documents have nothing more to check; only refusals have their text compared.
    if (c.ok) continue;
    std::string text = t.error().Text();
    EXPECT_TRUE(
        text.starts_with("While parsing config: deep.toml: values nested more than 64 "
                         "levels deep (line "))
        << text;
  }
}

class FileTest : public ::testing::Test {
 protected:
  // Writes text to name inside the test folder and returns the full path.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  testsupport::TempDir tmp_{"toml_test"};
  fs::path dir_ = tmp_.Path();
};

TEST_F(FileTest, ReadReplacesAndMergeFileLayers) {
  toml::Loader l;
  ASSERT_FALSE(l.Read("[log]\nlevel = 'Error'\nmode = ['file']\n[old]\nx = 1"));
  // The second Read replaces the whole tree, so the [old] table from the first is gone.
  ASSERT_FALSE(l.Read("[log]\nlevel = 'Error'\nmode = ['file']"));
  EXPECT_FALSE(l.IsSet("old"));
  // Any extension is read as TOML.
  ASSERT_FALSE(l.MergeFile(write("custom.yaml", "[LOG]\nLevel = 'Info'\n")));
  EXPECT_EQ(l.Get("log.level")->text, "Info");
  EXPECT_EQ(l.Get("log.mode")->array.size(), 1u);
}

TEST_F(FileTest, FileErrorsCarryTheSystemText) {
  std::string missing = (dir_ / "missing.toml").string();
  std::string bad = write("bad.toml", "[log\n");
  fs::create_directory(dir_ / "folder");
  std::string folder = (dir_ / "folder").string();
  struct Case {
    std::string path, text;
    bool prefixOnly;
  };
  // prefixOnly is set for the parse error, whose wording after the prefix comes from the parser.
  std::vector<Case> cases = {
      {missing, "open " + missing + ": " + testsupport::FileNotFoundText(), false},
      {folder, "read " + folder + ": is a directory", false},
      {bad, "While parsing config: ", true},
  };
  // The locked-file case runs only where removing permissions actually stops the test process from
  // reading.
  if (testsupport::PermissionsRestrictReading()) {
    std::string locked = write("locked.toml", "a = 1");
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked, "open " + locked + ": permission denied", false});
  }
  for (const auto& c : cases) {
    toml::Loader l;
    // Every case starts from a fresh loader holding a = 1, so the check after the failure shows
    // the tree was not touched.
    ASSERT_FALSE(l.Read("a = 1"));
    auto err = l.MergeFile(c.path);
    ASSERT_TRUE(err) << c.path;
    if (c.prefixOnly) {
      EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    // A failed merge leaves the tree as it was.
    ASSERT_NE(l.Get("a"), nullptr);
    EXPECT_EQ(l.Get("a")->i, 1);
  }
}

TEST_F(FileTest, MismatchIsReportedOnStandardOutputByDefault) {
  std::string out = (dir_ / "stdout").string();
  // Flushing before redirecting keeps output already buffered out of the capture file; fd 1 is
  // saved with dup and restored after the second flush.
  fflush(stdout);
  int saved = ::dup(1);
  FILE* f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 1);
  toml::Loader l;
  ASSERT_FALSE(l.Read("[log]\nlevel = 'Error'"));
  // A text value over the [log] table is a mismatch; with no report set it goes to the redirected
  // standard output.
  ASSERT_FALSE(l.Merge("log = 'x'"));
  fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  // The message quotes the key, so finding 'log' shows the line came from this mismatch.
  EXPECT_NE(line.find("'log'"), std::string::npos) << line;
  EXPECT_EQ(l.Get("log.level")->text, "Error");
}

}  // namespace

namespace {

// Positions point at the key as written, for table headers, dotted keys and keys in any case.
TEST(ParsePositionsTest, KeysWhereWritten) {
  const std::string doc =
      "top = 1\n"
      "[Log]\n"
      "Level = 'Info'\n"
      "  file.max_size = 5\n"
      "[log.console]\n"
      "level = ''\n"
      "list = [{ inner = 1 }]\n";
  toml::Positions pos;
  auto t = toml::Parse(doc, "x.toml", &pos);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  struct Want {
    const char* key;
    std::uint32_t line, column;
  };
  // "Log" and "log" are one key, spelt twice: the last spelling's position is kept.
  const Want wants[] = {{"top", 1, 1},
                        {"log", 5, 2},
                        {"log.level", 3, 1},
                        {"log.file", 4, 3},
                        {"log.file.max_size", 4, 8},
                        {"log.console", 5, 6},
                        {"log.console.level", 6, 1},
                        {"log.console.list", 7, 1}};
  for (const auto& w : wants) {
    auto it = pos.find(w.key);
    ASSERT_NE(it, pos.end()) << w.key;
    EXPECT_EQ(it->second.line, w.line) << w.key;
    EXPECT_EQ(it->second.column, w.column) << w.key;
  }
  // The inline table inside list gives no positions, so the map holds exactly the eight wanted
  // keys.
  EXPECT_EQ(pos.count("log.console.list.inner"), 0u) << "tables inside lists are not entered";
  EXPECT_EQ(pos.size(), std::size(wants));
}

TEST(ParsePositionsTest, BrokenDocumentGivesItsPosition) {
  auto t = toml::Parse("a = 1\n\nb = = 2\n", "x.toml");
  ASSERT_FALSE(t.has_value());
  auto* pe = platform::errors::As<toml::ParseError>(t.error());
  ASSERT_NE(pe, nullptr) << t.error().Text();
  EXPECT_EQ(pe->at.line, 3u);
  EXPECT_GT(pe->at.column, 1u);
  EXPECT_TRUE(t.error().Text().starts_with("While parsing config: ")) << t.error().Text();
  EXPECT_NE(t.error().Text().find("(line 3, column "), std::string::npos) << t.error().Text();
}

}  // namespace
