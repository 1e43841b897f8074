// Writes the bash completion script of a command tree.
#include "cmd/Ostrel/cmd/cli/completion.h"

#include <functional>

#include <fmt/format.h>

namespace cmd::cli {

std::string BashCompletion(const Node& root, std::span<const Flag> flags,
                           std::string_view executable) {
  std::string cases, words;
  std::function<void(const Node&)> walk = [&](const Node& c) {
    std::string path = c.parent ? c.Path().substr(root.name.size() + 1) : "";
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
  walk(root);
  std::string flagWords;
  auto addFlag = [&](const Flag& f) {
    flagWords += fmt::format("{}-{} --{}", flagWords.empty() ? "" : " ", f.shortName, f.longName);
  };
  for (const auto& f : flags) addFlag(f);
  addFlag(kHelpFlag);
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
      "  case \"$cur\" in -*) opts=\"{3}\" ;; esac\n"
      "  COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{0}_complete {0} {4}\n",
      root.name, words, cases, flagWords, executable);
}

}  // namespace cmd::cli
