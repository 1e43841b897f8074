#include "cmd/Ostrel/cmd/root.h"

#include <CLI/CLI.hpp>

namespace cmd {

int Execute(int argc, char** argv) {
  CLI::App app{"Access-control terminal controller", "Controller"};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::fputs(app.help().c_str(), stdout);
  return 0;
}

}  // namespace cmd
