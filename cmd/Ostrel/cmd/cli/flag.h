// A flag of the command line: -x and --name, with a value or boolean.
#pragma once

namespace cmd::cli {

struct Flag {
  char shortName;
  const char* longName;
  bool takesValue;
};

}  // namespace cmd::cli
