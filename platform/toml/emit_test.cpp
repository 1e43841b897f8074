#include "platform/toml/emit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/toml/loader.h"

namespace {

namespace toml = platform::toml;

toml::Table parse(std::string_view text) {
  auto t = toml::Parse(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  return t ? *t : toml::Table{};
}

// Every rendering must read back as the tree it came from.
void expectRoundTrip(const toml::Table& tree, const std::string& text) {
  auto back = toml::Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << text;
  EXPECT_EQ(*back, tree) << text;
}

TEST(EmitTest, LayoutOfDocuments) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"empty tree", "", ""},
      {"address in a new file", "[server]\nip = '192.168.1.10'\nport = 8080\n",
       "[server]\nip = '192.168.1.10'\nport = 8080\n\n"},
      {"top-level keys have no header and no blank line before tables",
       "b = 2\na = 1\n[t]\nx = 1\n", "a = 1\nb = 2\n[t]\nx = 1\n\n"},
      {"plain keys before sub-tables, each group in byte order",
       "[log]\nmode = ['file']\nlevel = 'Info'\n[log.file]\nmax_backups = 10\n"
       "[log.console]\nlevel = ''\n",
       "[log]\nlevel = 'Info'\nmode = ['file']\n[log.console]\nlevel = ''\n\n"
       "[log.file]\nmax_backups = 10\n\n\n"},
      {"byte order puts digits and upper before lower and underscore between",
       "b_c = 1\nb1 = 2\nba = 3\n", "b1 = 2\nb_c = 1\nba = 3\n"},
      {"keys come out lower case as the loader holds them", "[Vendor]\nProductName = 'tilo'\n",
       "[vendor]\nproductname = 'tilo'\n\n"},
      {"table of only sub-tables still gets its header", "[path.linux]\nconfig = '/etc/x'\n",
       "[path]\n[path.linux]\nconfig = '/etc/x'\n\n\n"},
      {"empty tables are dropped", "[a]\n[b]\nx = 1\n[c.d]\n", "[b]\nx = 1\n\n[c]\n\n"},
      {"values", "s = 'x'\ni = -42\nt = true\nf = false\nl = [1, 'two', [3]]\nn = []\n",
       "f = false\ni = -42\nl = [1, 'two', [3]]\nn = []\ns = 'x'\nt = true\n"},
      {"floats keep a fraction or exponent", "a = 1.0\nb = 2.5\nc = 1e300\nd = -0.0\n",
       "a = 1.0\nb = 2.5\nc = 1e+300\nd = -0.0\n"},
      {"special floats", "a = inf\nb = -inf\n", "a = inf\nb = -inf\n"},
      {"dates keep their spelling", "d = 1979-05-27\nt = 07:32:00\n",
       "d = 1979-05-27\nt = 07:32:00\n"},
      {"texts that need escapes go in double quotes",
       "a = \"it's\"\nb = \"x\\ny\"\nc = \"tab\\there\"\nd = \"q\\\"\\\\\\u0001\\u007f\"\n",
       "a = \"it's\"\nb = \"x\\ny\"\nc = \"tab\\there\"\nd = \"q\\\"\\\\\\u0001\\u007F\"\n"},
      {"double quote and backslash alone stay literal", "a = 'C:\\dir \"x\"'\n",
       "a = 'C:\\dir \"x\"'\n"},
      {"non-ASCII text stays as it is", "a = 'señal ✓'\n", "a = 'señal ✓'\n"},
      {"keys that are not bare are quoted",
       "'a.b' = 1\n'' = 2\n\"it's\" = 3\n'sp ace' = 4\n'ñ' = 5\n[\"x.y\".z]\nk = 1\n",
       "'' = 2\n'a.b' = 1\n\"it's\" = 3\n'sp ace' = 4\n'ñ' = 5\n['x.y']\n['x.y'.z]\nk = 1\n\n\n"},
      {"tables inside lists are inline", "[[srv]]\nip = 'a'\n[[srv]]\nport = 1\n[srv.x]\ny = 2\n",
       "srv = [{ip = 'a'}, {port = 1, x = {y = 2}}]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toml::Table tree = parse(c.input);
    auto got = toml::Emit(tree);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // Dropped empty tables do not come back; everything else does.
    if (std::string_view(c.name) != "empty tables are dropped") expectRoundTrip(tree, *got);
  }
}

TEST(EmitTest, NotANumberReadsBackAsNotANumber) {
  toml::Table tree;
  tree.emplace("x", toml::Value::OfFloat(std::nan("")));
  auto got = toml::Emit(tree);
  ASSERT_TRUE(got.has_value());
  auto back = toml::Parse(*got);
  ASSERT_TRUE(back.has_value()) << *got;
  EXPECT_TRUE(std::isnan(back->at("x").f)) << *got;
}

TEST(EmitTest, TextsFromOutsideTheParserRoundTrip) {
  // Texts set by the program itself, not read from a file: every control character and quotes.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\x7f'\"\\ end";
  const std::string texts[] = {all, "", "'", "\r\n", "a\tb", "192.168.1.10", "\xc3\xa9"};
  for (const auto& s : texts) {
    SCOPED_TRACE(testing::PrintToString(s));
    toml::Table tree;
    tree.emplace("server", toml::Value::OfTable({{"ip", toml::Value::OfText(s)}}));
    tree.emplace(s, toml::Value::OfInt(1));
    auto got = toml::Emit(tree);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    expectRoundTrip(tree, *got);
  }
}

TEST(EmitTest, InvalidUtf8IsRefused) {
  const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& s : bad) {
    SCOPED_TRACE(testing::PrintToString(s));
    toml::Table asValue{{"k", toml::Value::OfText(s)}};
    toml::Table asKey{{s, toml::Value::OfInt(1)}};
    toml::Table inList{{"k", toml::Value::OfArray({toml::Value::OfText(s)})}};
    for (const auto* t : {&asValue, &asKey, &inList}) {
      auto got = toml::Emit(*t);
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find("not valid UTF-8"), std::string::npos)
          << got.error().Text();
    }
  }
}

}  // namespace
