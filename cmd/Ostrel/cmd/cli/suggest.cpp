// Near sub-command names for a mistyped command word.
#include "cmd/Ostrel/cmd/cli/suggest.h"

#include "platform/text/nearest.h"

namespace cmd::cli {

std::string Suggestions(const Node& root, const std::string& typed) {
  namespace text = platform::text;
  std::string out;
  for (const auto* c : root.children) {
    if (c->name == "help") continue;
    if (text::EditDistance(typed, c->name, text::Case::Ignored) <= 2 ||
        (!typed.empty() && c->name.starts_with(typed))) {
      out += "\t" + c->name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

}  // namespace cmd::cli
