// Help as the program prints it: CLI11's layout, with a command's long text in place of its short
// one where it has one, whole or as the usage alone.
//
//   auto help = std::make_shared<cli::HelpFormatter>();
//   app.formatter(help);                       // before the sub-commands are added: they share it
//   help->SetLongHelp(service.app, "Service Command allows you to ...");
//   help->PrintHelp(service, stdout);          // "Controller service --help"
//   help->PrintUsage(service, stderr);         // after a flag error
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "cmd/Ostrel/cmd/cli/node.h"

namespace cmd::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  void SetLongHelp(const CLI::App* app, std::string text) { longHelp_[app] = std::move(text); }

  std::string make_description(const CLI::App* app) const override;

  // Straight through the formatter: App::help would show a parsed sub-command's help instead.
  void PrintHelp(const Node& c, FILE* out) const;
  // After a flag error: the usage alone, without the command's description.
  void PrintUsage(const Node& c, FILE* out) const;

 private:
  std::map<const CLI::App*, std::string> longHelp_;
};

}  // namespace cmd::cli
