#include "cmd/Ostrel/cmd/root.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cmd/Ostrel/cmd/cli/completion.h"
#include "cmd/Ostrel/cmd/cli/help.h"
#include "cmd/Ostrel/cmd/cli/node.h"
#include "cmd/Ostrel/cmd/cli/scan.h"
#include "cmd/Ostrel/cmd/cli/suggest.h"
#include "cmd/Ostrel/cmd/config.h"
#include "cmd/Ostrel/cmd/desktop.h"
#include "cmd/Ostrel/cmd/service.h"
#include "ostrel_version.h"
#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "platform/errors/errors.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/process/arguments.h"
#include "platform/service/service.h"

namespace cmd {

namespace {

namespace log = platform::log;
namespace errors = platform::errors;

constexpr const char* kRoot = "Controller";
constexpr const char* kServiceLong =
    "Service Command allows you to install and control the service in this executable.\n"
    "You may need to run this command with administravive privileges.";

using Action = std::function<void(const Invocation&)>;

// The flags of every command besides -h and --help, in the order completion offers them: the
// settings file and the logging.
constexpr cli::Flag kFlags[] = {
    {'c', "config", true}, {'t', "terminal", false}, {'l', "level", true}};

// "Ostrel 0.1.0 (1a2b3c4) belmora Release": the checkout's description only when built from one.
void versionCommand(const Invocation&) {
  std::string describe = OSTREL_GIT_DESCRIBE;
  std::printf("Ostrel %s%s %s %s\n", OSTREL_PROJECT_VERSION,
              describe.empty() ? "" : (" (" + describe + ")").c_str(), OSTREL_EDITION_NAME,
              OSTREL_BUILD_TYPE);
}

// The top-level --version, alone or among other flags: the version command's answer.
bool asksVersion(const std::vector<std::string>& args) {
  bool asked = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.empty() || a[0] != '-') return false;
    asked = asked || a == "--version" || a == "--version=true";
  }
  return asked;
}

// One command of the tree and what running it takes. CLI11 renders its help and parses its flags;
// the scanner first decides which command the words name.
struct Command : cli::Node {
  Action action;  // empty: the command only prints its help, without the hook
  // Runs until SIGINT or SIGTERM: they are held for it from before any thread starts.
  bool waitsForStop = false;
  // false: the hook leaves the settings alone, because the command acts without them (and
  // creates no folder) or loads them itself, its faults being its output rather than a fatal entry.
  bool setsUp = true;
  std::string longHelp;
  std::vector<std::string> positionals;
  std::string config, level, terminal;
  CLI::Option* configOpt = nullptr;
  CLI::Option* levelOpt = nullptr;
  CLI::Option* terminalOpt = nullptr;
  // The values of the command's own flags (Node::flags), by long name.
  std::map<std::string, std::string> own;
  std::map<std::string, CLI::Option*> ownOpts;
};

class Tree {
 public:
  Tree() : app_("Controller for access control", kRoot) {
    app_.formatter(help_);
    root_.app = &app_;
    root_.name = kRoot;
    addFlags(root_);

    // Sorted by name, as help lists them.
    auto* completion =
        add(root_, "completion", "Generate the autocompletion script for the given shell", {}, {});
    add(*completion, "bash", "Generate the autocompletion script for bash", {},
        [this](const Invocation&) {
          std::fputs(cli::BashCompletion(root_, kFlags, "Ostrel").c_str(), stdout);
        });
    auto* configCmd = add(root_, "config", "Check or show the settings", {}, {});
    auto* check =
        add(*configCmd, "check", "Check the settings files and show the settings in force", {},
            configCheckCommand);
    check->setsUp = false;
    addOwnFlag(*check, {'q', "quiet", false}, "Print nothing: the exit status alone tells");
    add(*configCmd, "show", "Print the merged settings as TOML", {}, configShowCommand);
    add(root_, "help", "Help about any command", {},
        [this](const Invocation& inv) { helpCommand(inv.args); });
    auto* pins = add(root_, "pins", "Test the door pins", {}, {});
    add(*pins, "test", "Switch an output on for a second, or show an input's level", {},
        pinsTestCommand, "number");
    add(root_, "readers", "List the code readers and their roles", {}, readersCommand);
    add(root_, "run", "Run the program from command line.", {}, runCommand)->waitsForStop = true;
    auto* service =
        add(root_, "service", "Service command to install, uninstall, start...", {"s", "svc"},
            [this](const Invocation&) { help_->PrintHelp(*service_, stdout); });
    service_ = service;
    help_->SetLongHelp(service->app, kServiceLong);
    add(*service, "install", "install as a service", {}, installCommand, "config");
    add(*service, "remove", "Remove existing service", {}, removeCommand);
    add(*service, "restart", "restart a service", {}, restartCommand);
    add(*service, "start", "Start an installed service", {}, startCommand);
    add(*service, "stop", "Stop a running service", {}, stopCommand);
    add(root_, "version", "Print the version, edition and build type", {}, versionCommand)->setsUp =
        false;
    app_.add_flag("--version")->description("Print the version, edition and build type");
  }

  int Execute(const std::vector<std::string>& args);
  Command& Root() { return root_; }

 private:
  Command* add(Command& parent, const std::string& name, const std::string& help,
               std::vector<std::string> aliases, Action action,
               const std::string& positional = "args") {
    auto cmd = std::make_unique<Command>();
    cmd->app = parent.app->add_subcommand(name, help);
    cmd->name = name;
    cmd->aliases = std::move(aliases);
    for (const auto& a : cmd->aliases) cmd->app->alias(a);
    cmd->parent = &parent;
    cmd->action = std::move(action);
    cmd->app->add_option(positional, cmd->positionals, "arguments");
    addFlags(*cmd);
    Command* raw = cmd.get();
    parent.children.push_back(raw);
    owned_.push_back(std::move(cmd));
    return raw;
  }

  static void addFlags(Command& c) {
    c.configOpt = c.app->add_option("-c,--config", c.config, "config file (default is app.toml)");
    c.terminalOpt = c.app->add_flag("-t,--terminal", c.terminal, "Log output to terminal");
    c.levelOpt = c.app->add_option("-l,--level", c.level, "Log level output")->default_str("Error");
    for (auto* o : {c.configOpt, c.terminalOpt, c.levelOpt}) {
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }

  static void addOwnFlag(Command& c, cli::Flag f, const std::string& help) {
    c.flags.push_back(f);
    std::string& value = c.own[f.longName];
    CLI::Option* o = c.app->add_flag(fmt::format("-{},--{}", f.shortName, f.longName), value, help);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    c.ownOpts[f.longName] = o;
  }

  void helpCommand(const std::vector<std::string>& topics) {
    const cli::Node* c = &root_;
    for (const auto& t : topics) {
      const cli::Node* next = c->Child(t);
      if (!next) {
        std::string list;
        for (const auto& x : topics) list += (list.empty() ? "" : " ") + ("`" + x + "`");
        std::printf("Unknown help topic [%s]\n", list.c_str());
        help_->PrintHelp(root_, stdout);
        return;
      }
      c = next;
    }
    help_->PrintHelp(*c, stdout);
  }

  CLI::App app_;
  std::shared_ptr<cli::HelpFormatter> help_ = std::make_shared<cli::HelpFormatter>();
  Command root_;
  Command* service_ = nullptr;
  std::vector<std::unique_ptr<Command>> owned_;
};

// Ends a failed parse: the parser's lines on standard error, then the error entry.
int parseFailure(const std::string& text) {
  log::Error().Err(errors::New(text)).Send();
  return 1;
}

}  // namespace

int Tree::Execute(const std::vector<std::string>& args) {
  if (asksVersion(args)) {
    versionCommand({});
    return 0;
  }
  cli::Scan s = cli::ScanArgs(root_, kFlags, args);
  if (!s.unknownCommand.empty()) {
    std::string text =
        fmt::format("unknown command {} for {}{}", platform::json::Quote(s.unknownCommand),
                    platform::json::Quote(kRoot), cli::Suggestions(root_, s.unknownCommand));
    std::fprintf(stderr, "Error: %s\nRun '%s --help' for usage.\n", text.c_str(), kRoot);
    return parseFailure(text);
  }
  // Every node of the tree is one of its commands.
  Command& c = static_cast<Command&>(*s.command);
  if (!s.flagError.empty()) {
    std::fprintf(stderr, "Error: %s\n", s.flagError.c_str());
    help_->PrintUsage(c, stderr);
    return parseFailure(s.flagError);
  }
  if (s.help) {
    help_->PrintHelp(c, stdout);
    return 0;
  }

  // CLI11 sees the command words, then the flags, then the positionals behind "--". Its parse
  // takes the words last first.
  std::vector<std::string> argv;
  std::vector<std::string> path;
  for (const cli::Node* p = &c; p->parent; p = p->parent) path.insert(path.begin(), p->name);
  argv.insert(argv.end(), path.begin(), path.end());
  argv.insert(argv.end(), s.flagTokens.begin(), s.flagTokens.end());
  argv.push_back("--");
  argv.insert(argv.end(), s.positionals.begin(), s.positionals.end());
  std::reverse(argv.begin(), argv.end());
  try {
    app_.parse(argv);
  } catch (const CLI::CallForHelp&) {
    help_->PrintHelp(c, stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    help_->PrintUsage(c, stderr);
    return parseFailure(e.what());
  }

  if (!c.action) {
    help_->PrintHelp(c, stdout);
    return 0;
  }

  GlobalFlags flags;
  Invocation inv;
  inv.args = c.positionals;
  flags.config = c.config;
  if (c.configOpt->count() > 0) inv.flags["config"] = c.config;
  if (c.levelOpt->count() > 0) {
    flags.level = c.level;
    inv.flags["level"] = c.level;
  }
  if (c.terminalOpt->count() > 0) {
    flags.terminal = c.terminal == "true";
    inv.flags["terminal"] = *flags.terminal ? "true" : "false";
  }
  for (const auto& [name, o] : c.ownOpts) {
    if (o->count() > 0) inv.flags[name] = c.own[name];
  }
  // Before the configuration: the log file starts its task there.
  if (c.waitsForStop) platform::service::BlockStopSignals();
  if (c.setsUp) initConfig(flags);
  c.action(inv);
  return 0;
}

void initConfig(const GlobalFlags& flags, std::chrono::milliseconds failureWait) {
  if (flags.terminal) config::TerminalOutput = *flags.terminal;
  if (flags.level) config::LevelOverride = *flags.level;
  if (auto err = config::NewContext(flags.config)) {
    // Under systemd a distinct status, which the unit does not restart for.
    log::SetFatalStatus(platform::service::SettingsFailureStatus());
    log::Fatal().Err(errors::Wrap("initConfig.NewContext error", err)).Send();
    // Only reached when the level lets no fatal entry through.
    std::this_thread::sleep_for(failureWait);
  }
}

int Execute(int argc, char** argv) {
  // Before anything is parsed: a double-clicked program has no command line to act on.
  GuardDesktopStart();
  // A console or client that went away must cost a line, not the process: every write to a
  // closed pipe or socket fails with EPIPE instead.
  platform::service::IgnoreClosedPipes();
  config::initLogger();
  static Tree tree;
  // UTF-8 on every system: paths and values are widened from UTF-8 where Windows needs them.
  return tree.Execute(platform::process::Arguments(argc, argv));
}

}  // namespace cmd
