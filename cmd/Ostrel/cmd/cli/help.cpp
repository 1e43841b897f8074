// The help text of a command, with its long description where it has one.
#include "cmd/Ostrel/cmd/cli/help.h"

namespace cmd::cli {

std::string HelpFormatter::make_description(const CLI::App* app) const {
  auto it = longHelp_.find(app);
  if (it == longHelp_.end()) return CLI::Formatter::make_description(app);
  return it->second + "\n";
}

void HelpFormatter::PrintHelp(const Node& c, FILE* out) const {
  std::string text = make_help(c.app, c.Path(), CLI::AppFormatMode::Normal);
  std::fputs(text.c_str(), out);
}

void HelpFormatter::PrintUsage(const Node& c, FILE* out) const {
  std::string text = make_help(c.app, c.Path(), CLI::AppFormatMode::Normal);
  auto usage = text.find("Usage:");
  std::fputs(text.c_str() + (usage == std::string::npos ? 0 : usage), out);
}

}  // namespace cmd::cli
