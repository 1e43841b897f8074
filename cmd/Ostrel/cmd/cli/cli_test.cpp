#include "cmd/Ostrel/cmd/cli/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/Ostrel/cmd/cli/completion.h"
#include "cmd/Ostrel/cmd/cli/suggest.h"

namespace cmd::cli {
namespace {

constexpr Flag kFlags[] = {{'c', "config", true}, {'t', "terminal", false}, {'l', "level", true}};

// Controller { run, service (s, svc) { install, stop }, help }
class Tree : public ::testing::Test {
 protected:
  Tree() {
    root_.name = "Controller";
    link(root_, run_, "run");
    link(root_, service_, "service", {"s", "svc"});
    link(service_, install_, "install");
    link(service_, stop_, "stop");
    link(root_, help_, "help");
  }
  static void link(Node& parent, Node& child, std::string name,
                   std::vector<std::string> aliases = {}) {
    child.name = std::move(name);
    child.aliases = std::move(aliases);
    child.parent = &parent;
    parent.children.push_back(&child);
  }
  Node root_, run_, service_, install_, stop_, help_;
};

TEST_F(Tree, Scan) {
  struct Row {
    std::vector<std::string> args;
    std::string command;  // the command's path
    std::vector<std::string> flagTokens;
    std::vector<std::string> positionals;
    bool help;
    std::string unknownCommand;
    std::string flagError;
  };
  const Row rows[] = {
      {{}, "Controller", {}, {}, false, "", ""},
      {{"svc", "install", "x"}, "Controller service install", {}, {"x"}, false, "", ""},
      // A word that names no sub-command ends the words that name commands.
      {{"service", "x", "stop"}, "Controller service", {}, {"x", "stop"}, false, "", ""},
      {{"service", "run"}, "Controller service", {}, {"run"}, false, "", ""},
      {{"sevrice"}, "Controller", {}, {"sevrice"}, false, "sevrice", ""},
      {{"run", "-t", "-l", "Info", "--config=a.toml"},
       "Controller run",
       {"--terminal=true", "--level", "Info", "--config", "a.toml"},
       {},
       false,
       "",
       ""},
      {{"-tlDebug", "run"},
       "Controller run",
       {"--terminal=true", "--level", "Debug"},
       {},
       false,
       "",
       ""},
      {{"-t=false", "-l=Warn"},
       "Controller",
       {"--terminal=false", "--level", "Warn"},
       {},
       false,
       "",
       ""},
      {{"--terminal=0"}, "Controller", {"--terminal=false"}, {}, false, "", ""},
      {{"run", "--", "-t", "svc"}, "Controller run", {}, {"-t", "svc"}, false, "", ""},
      {{"run", "-"}, "Controller run", {}, {"-"}, false, "", ""},
      {{"-h", "service"}, "Controller service", {}, {}, true, "", ""},
      {{"--help=false"}, "Controller", {}, {}, false, "", ""},
      {{"--colour"}, "Controller", {}, {}, false, "", "unknown flag: --colour"},
      {{"-x"}, "Controller", {}, {}, false, "", "unknown shorthand flag: 'x' in -x"},
      {{"-tx"},
       "Controller",
       {"--terminal=true"},
       {},
       false,
       "",
       "unknown shorthand flag: 'x' in -tx"},
      {{"run", "--level"}, "Controller run", {}, {}, false, "", "flag needs an argument: --level"},
      {{"-l"}, "Controller", {}, {}, false, "", "flag needs an argument: 'l' in -l"},
      {{"--terminal=maybe"},
       "Controller",
       {},
       {},
       false,
       "",
       "invalid argument \"maybe\" for \"-t, --terminal\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      // Only the first flag error counts; the words after it still count.
      {{"--a", "--b", "run"}, "Controller run", {}, {}, false, "", "unknown flag: --a"},
  };

  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    Scan s = ScanArgs(root_, kFlags, r.args);
    EXPECT_EQ(s.command->Path(), r.command) << line;
    EXPECT_EQ(s.flagTokens, r.flagTokens) << line;
    EXPECT_EQ(s.positionals, r.positionals) << line;
    EXPECT_EQ(s.help, r.help) << line;
    EXPECT_EQ(s.unknownCommand, r.unknownCommand) << line;
    EXPECT_EQ(s.flagError, r.flagError) << line;
  }
}

// A flag of one command: taken wherever it stands once the words name that command, refused
// with any other.
TEST_F(Tree, CommandFlags) {
  stop_.flags.push_back({'q', "quiet", false});
  struct Row {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> flagTokens;
    std::string flagError;
  };
  const Row rows[] = {
      {{"service", "stop", "--quiet"}, "Controller service stop", {"--quiet=true"}, ""},
      {{"-q", "svc", "stop", "-c", "a.toml"},
       "Controller service stop",
       {"--quiet=true", "--config", "a.toml"},
       ""},
      {{"-tq", "service", "stop"},
       "Controller service stop",
       {"--terminal=true", "--quiet=true"},
       ""},
      {{"service", "stop", "--quiet=false"}, "Controller service stop", {"--quiet=false"}, ""},
      {{"run", "--quiet"}, "Controller run", {}, "unknown flag: --quiet"},
      {{"service", "-q"}, "Controller service", {}, "unknown shorthand flag: 'q' in -q"},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    Scan s = ScanArgs(root_, kFlags, r.args);
    EXPECT_EQ(s.command->Path(), r.command) << line;
    EXPECT_EQ(s.flagTokens, r.flagTokens) << line;
    EXPECT_EQ(s.flagError, r.flagError) << line;
    EXPECT_TRUE(s.positionals.empty()) << line;
  }
}

TEST_F(Tree, Suggestions) {
  struct Row {
    std::string typed;
    std::string want;
  };
  const Row rows[] = {
      {"sevrice", "\n\nDid you mean this?\n\tservice\n"},
      {"RUN", "\n\nDid you mean this?\n\trun\n"},      // case does not count
      {"ser", "\n\nDid you mean this?\n\tservice\n"},  // a beginning
      {"rn", "\n\nDid you mean this?\n\trun\n"},
      {"hlp", ""},      // help is never offered
      {"install", ""},  // only the root's sub-commands are
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(Suggestions(root_, r.typed), r.want) << r.typed;
}

TEST_F(Tree, BashCompletion) {
  std::string script = BashCompletion(root_, kFlags, "Ostrel");
  EXPECT_NE(script.find("    \"\") opts=\"run service help\" ;;\n"), std::string::npos) << script;
  EXPECT_NE(script.find("    \"service\") opts=\"install stop\" ;;\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("      \"svc\") path=\"service\" ;;\n"), std::string::npos) << script;
  EXPECT_NE(script.find("      \"service install\") path=\"service install\" ;;\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("opts=\"-c --config -t --terminal -l --level -h --help\""),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("complete -o default -F _Controller_complete Controller Ostrel\n"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace cmd::cli
