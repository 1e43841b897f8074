// A command of a command-line tree as the scanner, the suggestions, the completion and the help
// see it: its words, its place in the tree and the CLI11 command that parses its flags.
//
//   struct Command : cli::Node { /* what the program runs */ };
//   child.parent = &root;
//   root.children.push_back(&child);
//   const cli::Node* c = root.Child("svc");   // by name or alias; nullptr when none
//   c->Path();                                // "Controller service"
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/Ostrel/cmd/cli/flag.h"

namespace CLI {
class App;
}

namespace cmd::cli {

struct Node {
  CLI::App* app = nullptr;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<Node*> children;
  Node* parent = nullptr;
  // Flags this command takes besides those of every command.
  std::vector<Flag> flags;

  bool Names(std::string_view word) const {
    return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
  }
  std::string Path() const { return parent ? parent->Path() + " " + name : name; }
  Node* Child(std::string_view word) const {
    for (auto* c : children) {
      if (c->Names(word)) return c;
    }
    return nullptr;
  }
};

}  // namespace cmd::cli
