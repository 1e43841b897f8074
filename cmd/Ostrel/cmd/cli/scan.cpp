// Sorts a command line's words into command, flags and positionals before CLI11 parses them.
#include "cmd/Ostrel/cmd/cli/scan.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace cmd::cli {

namespace {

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

const Flag* byLong(std::span<const Flag> flags, std::string_view n) {
  for (const auto& f : flags) {
    if (n == f.longName) return &f;
  }
  return n == kHelpFlag.longName ? &kHelpFlag : nullptr;
}

const Flag* byShort(std::span<const Flag> flags, char c) {
  for (const auto& f : flags) {
    if (c == f.shortName) return &f;
  }
  return c == kHelpFlag.shortName ? &kHelpFlag : nullptr;
}

// Records one flag occurrence; returns false with the error text when its value is malformed.
bool takeFlag(const Flag& f, const std::optional<std::string>& value, Scan& s) {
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
  if (&f == &kHelpFlag) {
    s.help = s.help || b;
  } else {
    s.flagTokens.push_back(std::string("--") + f.longName + (b ? "=true" : "=false"));
  }
  return true;
}

}  // namespace

namespace {

Scan scan(Node& root, std::span<const Flag> flags, const std::vector<std::string>& args) {
  Scan s;
  s.command = &root;
  bool resolving = true;  // words still name commands until the first that does not
  bool onlyPositionals = false;
  auto word = [&](const std::string& w) {
    if (resolving && !s.command->children.empty()) {
      if (Node* c = s.command->Child(w)) {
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
      const Flag* f = byLong(flags, name);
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
      const Flag* f = byShort(flags, a[j]);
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

void addCommandFlags(const Node& n, std::vector<Flag>& out) {
  out.insert(out.end(), n.flags.begin(), n.flags.end());
  for (const Node* c : n.children) addCommandFlags(*c, out);
}

}  // namespace

Scan ScanArgs(Node& root, std::span<const Flag> flags, const std::vector<std::string>& args) {
  // The command's own flags are known once the command is: first find it with every command's
  // flags allowed (they take no value, so they never change which word is a value), then sort the
  // line again with its own alone.
  std::vector<Flag> all(flags.begin(), flags.end());
  addCommandFlags(root, all);
  if (all.size() == flags.size()) return scan(root, flags, args);
  Scan first = scan(root, all, args);
  all.assign(flags.begin(), flags.end());
  all.insert(all.end(), first.command->flags.begin(), first.command->flags.end());
  return scan(root, all, args);
}

}  // namespace cmd::cli
