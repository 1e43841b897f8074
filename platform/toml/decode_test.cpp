#include "platform/toml/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/toml/loader.h"

namespace {

namespace toml = platform::toml;

struct Inner {
  std::string Level;
  std::string FileName;
  std::int64_t MaxSize = 0;
};
void Describe(toml::Fields& f, Inner& r) {
  f("Level", r.Level)("file_name", r.FileName)("max_size", r.MaxSize);
}

struct Rec {
  std::string Text = "keep";
  std::int64_t Big = -7;
  std::uint32_t Port = 7;
  int Small = 7;
  bool Flag = false;
  double Real = 0.5;
  std::vector<std::string> List = {"keep"};
  Inner File;
};
void Describe(toml::Fields& f, Rec& r) {
  f("Text", r.Text)("Big", r.Big)("Port", r.Port)("Small", r.Small)("Flag", r.Flag);
  f("Real", r.Real)("List", r.List)("File", r.File);
}

Rec decode(const std::string& body, toml::Loader& l, platform::errors::Error& err) {
  Rec r;
  err = l.Read("[rec]\n" + body);
  EXPECT_FALSE(err) << body << ": " << err.Text();
  err = l.Decode("rec", r);
  return r;
}

TEST(DecodeTest, LooseConversions) {
  struct Case {
    const char* body;
    std::string Rec::*text = nullptr;
    std::string wantText;
  };
  // Text fields from every scalar.
  const std::pair<const char*, const char*> texts[] = {
      {"text = 'abc'", "abc"},
      {"text = 8080", "8080"},
      {"text = -3", "-3"},
      {"text = 1.5", "1.5"},
      {"text = 1e21", "1000000000000000000000"},
      {"text = true", "1"},
      {"text = false", "0"},
      {"text = 1979-05-27", "1979-05-27"},
      {"TEXT = 'upper key'", "upper key"},
  };
  for (const auto& [body, want] : texts) {
    toml::Loader l;
    platform::errors::Error err;
    Rec r = decode(body, l, err);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(r.Text, want) << body;
  }

  // Number fields from texts, floats and booleans.
  const std::pair<const char*, std::int64_t> bigs[] = {
      {"big = '8080'", 8080},  {"big = '-12'", -12},
      {"big = '+5'", 5},       {"big = '0x1F'", 31},
      {"big = '0o17'", 15},    {"big = '0b101'", 5},
      {"big = '1_000'", 1000}, {"big = ''", 0},
      {"big = 2.9", 2},        {"big = -2.9", -2},
      {"big = true", 1},       {"big = 10485760", 10485760},
      {"big = '0100'", 100},   {"big = -9223372036854775808", INT64_MIN},
  };
  for (const auto& [body, want] : bigs) {
    toml::Loader l;
    platform::errors::Error err;
    Rec r = decode(body, l, err);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(r.Big, want) << body;
  }

  const std::pair<const char*, std::uint32_t> ports[] = {
      {"port = 8080", 8080}, {"port = '8080'", 8080}, {"port = 4294967295", 4294967295u},
      {"port = 0", 0},       {"port = '-0'", 0},
  };
  for (const auto& [body, want] : ports) {
    toml::Loader l;
    platform::errors::Error err;
    Rec r = decode(body, l, err);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(r.Port, want) << body;
  }

  const std::pair<const char*, bool> flags[] = {
      {"flag = true", true},     {"flag = 'true'", true}, {"flag = 'T'", true},
      {"flag = '1'", true},      {"flag = 2", true},      {"flag = 0", false},
      {"flag = 'False'", false}, {"flag = ''", false},
  };
  for (const auto& [body, want] : flags) {
    toml::Loader l;
    platform::errors::Error err;
    Rec r = decode(body, l, err);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(r.Flag, want) << body;
  }

  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"list = ['file', 'console']", {"file", "console"}},
      {"list = 'file,console'", {"file", "console"}},
      {"list = 'file, console'", {"file", " console"}},
      {"list = 'file'", {"file"}},
      {"list = ''", {}},
      {"list = []", {}},
      {"list = 5", {"5"}},
      {"list = [1, true]", {"1", "1"}},
      {"list = {}", {}},
  };
  for (const auto& [body, want] : lists) {
    toml::Loader l;
    platform::errors::Error err;
    Rec r = decode(body, l, err);
    ASSERT_FALSE(err) << body << ": " << err.Text();
    EXPECT_EQ(r.List, want) << body;
  }
}

TEST(DecodeTest, NestedRecordsAndCustomKeys) {
  toml::Loader l;
  platform::errors::Error err;
  Rec r = decode("Port = 1\n[rec.FILE]\nLEVEL = 'Debug'\nFile_Name = 'trace'\nmax_size = '100'", l,
                 err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Port, 1u);
  EXPECT_EQ(r.File.Level, "Debug");
  EXPECT_EQ(r.File.FileName, "trace");
  EXPECT_EQ(r.File.MaxSize, 100);
  // Fields without a key keep their values; keys without a field are ignored.
  EXPECT_EQ(r.Text, "keep");
  EXPECT_EQ(r.Small, 7);
}

TEST(DecodeTest, AbsentTableLeavesTheRecord) {
  toml::Loader l;
  ASSERT_FALSE(l.Read("[other]\nx = 1"));
  Rec r;
  r.Text = "mine";
  EXPECT_FALSE(l.Decode("rec", r));
  EXPECT_FALSE(l.Decode("other.missing", r));
  EXPECT_EQ(r.Text, "mine");
  EXPECT_EQ(r.List, std::vector<std::string>{"keep"});
}

TEST(DecodeTest, WrongShapesFailAndLeaveTheRecord) {
  struct Case {
    const char* toml;
    const char* text;
  };
  const Case cases[] = {
      {"rec = 'x'", "'rec' expected a table, got text"},
      {"rec = [1]", "'rec' expected a table, got list"},
      {"[rec]\ntext = ['a']", "'rec.text' expected a text, got list"},
      {"[rec]\ntext = {a = 1}", "'rec.text' expected a text, got table"},
      {"[rec]\nbig = 'ten'", "cannot parse 'rec.big' as an integer: \"ten\""},
      {"[rec]\nbig = '12abc'", "cannot parse 'rec.big' as an integer: \"12abc\""},
      {"[rec]\nbig = [1]", "'rec.big' expected an integer, got list"},
      {"[rec]\nbig = 1e300", "'rec.big' value "},
      {"[rec]\nbig = nan", "'rec.big' value nan is out of range"},
      {"[rec]\nport = -1", "'rec.port' value -1 is out of range"},
      {"[rec]\nport = 4294967296", "'rec.port' value 4294967296 is out of range"},
      {"[rec]\nport = '70000000000'", "'rec.port' value 70000000000 is out of range"},
      {"[rec]\nsmall = 2147483648", "'rec.small' value 2147483648 is out of range"},
      {"[rec]\nflag = 'maybe'", "cannot parse 'rec.flag' as a boolean: \"maybe\""},
      {"[rec]\nflag = [true]", "'rec.flag' expected a boolean, got list"},
      {"[rec]\nreal = 'x'", "cannot parse 'rec.real' as a number: \"x\""},
      {"[rec]\nlist = {a = 1}", "'rec.list' expected a list, got table"},
      {"[rec]\nlist = [[1]]", "'rec.list[0]' expected a text, got list"},
      {"[rec]\nfile = 'x'", "'rec.file' expected a table, got text"},
      {"[rec.file]\nmax_size = 'big'", "cannot parse 'rec.file.max_size' as an integer: \"big\""},
  };
  for (const auto& c : cases) {
    toml::Loader l;
    ASSERT_FALSE(l.Read(c.toml)) << c.toml;
    Rec r;
    r.Text = "before";
    auto err = l.Decode("rec", r);
    ASSERT_TRUE(err) << c.toml;
    EXPECT_TRUE(err.Text().starts_with(c.text)) << c.toml << " -> " << err.Text();
    // A later field's failure does not leave earlier fields half-decoded.
    EXPECT_EQ(r.Text, "before") << c.toml;
  }
}

}  // namespace
