// Prints every settings key the program knows, one a line in lower case, tables left out: what
// `config check` takes as known, for the manual page's test to hold the page against.
#include <cstdio>

#include "pkg/config/check.h"

int main() {
  for (const auto& [key, type] : config::ProgramKeys()) {
    if (type != config::KeyType::Table) std::printf("%s\n", key.c_str());
  }
  return 0;
}
