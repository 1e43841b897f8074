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

#include "cmd/Ostrel/cmd/desktop.h"
#include "cmd/Ostrel/cmd/service.h"
#include "ostrel_version.h"
#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "platform/errors/errors.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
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

// One command of the tree. CLI11 renders its help and parses its flags; which command a word names
// is decided here first, because CLI11 lets a word reach the parent's sub-commands (a positional
// "run" after "service" would start the top-level run).
struct Command {
  CLI::App* app = nullptr;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<Command*> children;
  Command* parent = nullptr;
  Action action;  // empty: the command only prints its help, without the hook
  // Runs until SIGINT or SIGTERM: they are held for it from before any thread starts.
  bool waitsForStop = false;
  bool loadsConfig = true;  // false: acts without the settings (and creates no folder)
  std::string longHelp;
  std::vector<std::string> positionals;
  std::string config, level, terminal;
  CLI::Option* configOpt = nullptr;
  CLI::Option* levelOpt = nullptr;
  CLI::Option* terminalOpt = nullptr;

  bool Names(std::string_view word) const {
    return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
  }
  std::string Path() const { return parent ? parent->Path() + " " + name : name; }
  Command* Child(std::string_view word) const {
    for (auto* c : children) {
      if (c->Names(word)) return c;
    }
    return nullptr;
  }
};

// Help with the long text of a command in place of its short one.
class Formatter : public CLI::Formatter {
 public:
  explicit Formatter(const std::map<const CLI::App*, std::string>* longHelp)
      : longHelp_(longHelp) {}
  std::string make_description(const CLI::App* app) const override {
    auto it = longHelp_->find(app);
    if (it == longHelp_->end()) return CLI::Formatter::make_description(app);
    return it->second + "\n";
  }

 private:
  const std::map<const CLI::App*, std::string>* longHelp_;
};

class Tree {
 public:
  Tree() : app_("Controller for access control", kRoot) {
    formatter_ = std::make_shared<Formatter>(&longHelp_);
    app_.formatter(formatter_);
    root_.app = &app_;
    root_.name = kRoot;
    addFlags(root_);

    // Sorted by name, as help lists them.
    auto* completion =
        add(root_, "completion", "Generate the autocompletion script for the given shell", {}, {});
    add(*completion, "bash", "Generate the autocompletion script for bash", {},
        [this](const Invocation&) { std::fputs(bashCompletion().c_str(), stdout); });
    add(root_, "help", "Help about any command", {},
        [this](const Invocation& inv) { helpCommand(inv.args); });
    add(root_, "readers", "List the code readers and their roles", {}, readersCommand);
    add(root_, "run", "Run the program from command line.", {}, runCommand)->waitsForStop = true;
    auto* service = add(root_, "service", "Service command to install, uninstall, start...",
                        {"s", "svc"}, [this](const Invocation&) { printHelp(*service_, stdout); });
    service_ = service;
    longHelp_[service->app] = kServiceLong;
    add(*service, "install", "install as a service", {}, installCommand, "config");
    add(*service, "remove", "Remove existing service", {}, removeCommand);
    add(*service, "restart", "restart a service", {}, restartCommand);
    add(*service, "start", "Start an installed service", {}, startCommand);
    add(*service, "stop", "Stop a running service", {}, stopCommand);
    add(root_, "version", "Print the version, edition and build type", {}, versionCommand)
        ->loadsConfig = false;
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

  // Straight through the formatter: App::help would show a parsed sub-command's help instead.
  void printHelp(const Command& c, FILE* out) {
    std::string text = formatter_->make_help(c.app, c.Path(), CLI::AppFormatMode::Normal);
    std::fputs(text.c_str(), out);
  }

  // After a flag error: the usage alone, without the command's description.
  void printUsage(const Command& c, FILE* out) {
    std::string text = formatter_->make_help(c.app, c.Path(), CLI::AppFormatMode::Normal);
    auto usage = text.find("Usage:");
    std::fputs(text.c_str() + (usage == std::string::npos ? 0 : usage), out);
  }

  void helpCommand(const std::vector<std::string>& topics) {
    Command* c = &root_;
    for (const auto& t : topics) {
      Command* next = c->Child(t);
      if (!next) {
        std::string list;
        for (const auto& x : topics) list += (list.empty() ? "" : " ") + ("`" + x + "`");
        std::printf("Unknown help topic [%s]\n", list.c_str());
        printHelp(root_, stdout);
        return;
      }
      c = next;
    }
    printHelp(*c, stdout);
  }

  std::string bashCompletion();

  CLI::App app_;
  std::shared_ptr<Formatter> formatter_;
  std::map<const CLI::App*, std::string> longHelp_;
  Command root_;
  Command* service_ = nullptr;
  std::vector<std::unique_ptr<Command>> owned_;
};

// The command line after the words were sorted out: the command, its flags as CLI11 is to see
// them, and its positional arguments.
struct Scan {
  Command* command = nullptr;
  std::vector<std::string> flagTokens;
  std::vector<std::string> positionals;
  bool help = false;
  std::string unknownCommand;
  std::string flagError;
};

bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return out = true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

struct FlagInfo {
  char shortName;
  const char* longName;
  bool takesValue;
};
constexpr FlagInfo kFlags[] = {
    {'c', "config", true}, {'l', "level", true}, {'t', "terminal", false}, {'h', "help", false}};

const FlagInfo* byLong(std::string_view n) {
  for (const auto& f : kFlags) {
    if (n == f.longName) return &f;
  }
  return nullptr;
}
const FlagInfo* byShort(char c) {
  for (const auto& f : kFlags) {
    if (c == f.shortName) return &f;
  }
  return nullptr;
}

// Records one flag occurrence; returns false with the error text when its value is malformed.
bool takeFlag(const FlagInfo& f, const std::optional<std::string>& value, Scan& s) {
  if (f.takesValue) {
    s.flagTokens.push_back(std::string("--") + f.longName);
    s.flagTokens.push_back(*value);
    return true;
  }
  bool b = true;
  if (value && !parseBool(*value, b)) {
    s.flagError = fmt::format(
        "invalid argument \"{}\" for \"-{}, --{}\" flag: strconv.ParseBool: parsing \"{}\": "
        "invalid syntax",
        *value, f.shortName, f.longName, *value);
    return false;
  }
  if (f.shortName == 'h') {
    s.help = s.help || b;
  } else {
    s.flagTokens.push_back(std::string("--") + f.longName + (b ? "=true" : "=false"));
  }
  return true;
}

Scan scan(Command& root, const std::vector<std::string>& args) {
  Scan s;
  s.command = &root;
  bool resolving = true;  // words still name commands until the first that does not
  bool onlyPositionals = false;
  auto word = [&](const std::string& w) {
    if (resolving && !s.command->children.empty()) {
      if (Command* c = s.command->Child(w)) {
        s.command = c;
        return;
      }
      if (!s.command->parent && s.unknownCommand.empty()) s.unknownCommand = w;
    }
    resolving = false;
    s.positionals.push_back(w);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (onlyPositionals || a == "-" || a.empty() || a[0] != '-') {
      word(a);
      continue;
    }
    if (a == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!s.flagError.empty()) continue;  // the first flag error is the one reported
    if (a.starts_with("--")) {
      auto eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const FlagInfo* f = byLong(name);
      if (!f) {
        s.flagError = "unknown flag: --" + name;
        continue;
      }
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (f->takesValue) {
        if (i + 1 >= args.size()) {
          s.flagError = "flag needs an argument: --" + name;
          continue;
        }
        value = args[++i];
      }
      takeFlag(*f, value, s);
      continue;
    }
    // A cluster of one-letter flags: -t, -tl Info, -lInfo, -l=Info, -t=false.
    for (size_t j = 1; j < a.size(); ++j) {
      const FlagInfo* f = byShort(a[j]);
      if (!f) {
        s.flagError = fmt::format("unknown shorthand flag: '{}' in {}", a[j], a);
        break;
      }
      std::optional<std::string> value;
      if (j + 1 < a.size() && a[j + 1] == '=') {
        value = a.substr(j + 2);
      } else if (f->takesValue && j + 1 < a.size()) {
        value = a.substr(j + 1);
      } else if (f->takesValue) {
        if (i + 1 >= args.size()) {
          s.flagError = fmt::format("flag needs an argument: '{}' in -{}", a[j], a[j]);
          break;
        }
        value = args[++i];
      }
      if (!takeFlag(*f, value, s) || value) break;
    }
  }
  return s;
}

std::string suggestions(const Command& root, const std::string& typed) {
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      cur[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        size_t sub = prev[j - 1] + (std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1);
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      }
      std::swap(prev, cur);
    }
    return prev[b.size()];
  };
  std::string out;
  for (const auto* c : root.children) {
    if (c->name == "help") continue;
    if (distance(typed, c->name) <= 2 || (!typed.empty() && c->name.starts_with(typed))) {
      out += "\t" + c->name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Ends a failed parse: the parser's lines on standard error, then the error entry.
int parseFailure(const std::string& text) {
  log::Error().Err(errors::New(text)).Send();
  return 1;
}

}  // namespace

std::string Tree::bashCompletion() {
  std::string cases, words;
  std::function<void(const Command&)> walk = [&](const Command& c) {
    std::string path = c.parent ? c.Path().substr(std::string(kRoot).size() + 1) : "";
    std::string list;
    for (const auto* ch : c.children) {
      list += (list.empty() ? "" : " ") + ch->name;
      for (const auto& n : [&] {
             auto v = ch->aliases;
             v.insert(v.begin(), ch->name);
             return v;
           }()) {
        std::string from = path.empty() ? n : path + " " + n;
        words += fmt::format("      \"{}\") path=\"{}\" ;;\n", from,
                             path.empty() ? ch->name : path + " " + ch->name);
      }
    }
    cases += fmt::format("    \"{}\") opts=\"{}\" ;;\n", path, list);
    for (const auto* ch : c.children) walk(*ch);
  };
  walk(root_);
  return fmt::format(
      "# bash completion for {0}\n"
      "_{0}_complete() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" i w opts\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in -*) continue ;; esac\n"
      "    case \"${{path:+$path }}$w\" in\n"
      "{1}"
      "      *) break ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$path\" in\n"
      "{2}"
      "  esac\n"
      "  case \"$cur\" in -*) opts=\"-c --config -t --terminal -l --level -h --help\" ;; esac\n"
      "  COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{0}_complete {0} Ostrel\n",
      kRoot, words, cases);
}

int Tree::Execute(const std::vector<std::string>& args) {
  if (asksVersion(args)) {
    versionCommand({});
    return 0;
  }
  Scan s = scan(root_, args);
  if (!s.unknownCommand.empty()) {
    std::string text =
        fmt::format("unknown command {} for {}{}", platform::json::Quote(s.unknownCommand),
                    platform::json::Quote(kRoot), suggestions(root_, s.unknownCommand));
    std::fprintf(stderr, "Error: %s\nRun '%s --help' for usage.\n", text.c_str(), kRoot);
    return parseFailure(text);
  }
  Command& c = *s.command;
  if (!s.flagError.empty()) {
    std::fprintf(stderr, "Error: %s\n", s.flagError.c_str());
    printUsage(c, stderr);
    return parseFailure(s.flagError);
  }
  if (s.help) {
    printHelp(c, stdout);
    return 0;
  }

  // CLI11 sees the command words, then the flags, then the positionals behind "--". Its parse
  // takes the words last first.
  std::vector<std::string> argv;
  std::vector<std::string> path;
  for (const Command* p = &c; p->parent; p = p->parent) path.insert(path.begin(), p->name);
  argv.insert(argv.end(), path.begin(), path.end());
  argv.insert(argv.end(), s.flagTokens.begin(), s.flagTokens.end());
  argv.push_back("--");
  argv.insert(argv.end(), s.positionals.begin(), s.positionals.end());
  std::reverse(argv.begin(), argv.end());
  try {
    app_.parse(argv);
  } catch (const CLI::CallForHelp&) {
    printHelp(c, stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    printUsage(c, stderr);
    return parseFailure(e.what());
  }

  if (!c.action) {
    printHelp(c, stdout);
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
  // Before the configuration: the log file starts its task there.
  if (c.waitsForStop) platform::service::BlockStopSignals();
  if (c.loadsConfig) initConfig(flags);
  c.action(inv);
  return 0;
}

void initConfig(const GlobalFlags& flags, std::chrono::milliseconds failureWait) {
  if (flags.terminal) config::TerminalOutput = *flags.terminal;
  if (flags.level) config::LevelOverride = *flags.level;
  if (auto err = config::NewContext(flags.config)) {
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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tree.Execute(args);
}

}  // namespace cmd
