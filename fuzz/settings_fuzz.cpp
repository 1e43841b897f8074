// Feeds any text to the settings loader as a custom file would reach it: parsed with positions,
// then merged over a base layer. Besides crashes and stack exhaustion it checks what the layering
// relies on: a refusal is a parse error with a text, an accepted tree merges over itself to itself,
// and merging the same layer twice changes nothing more than merging it once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/toml/loader.h"

namespace {

namespace toml = platform::toml;
namespace errors = platform::errors;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// A base layer with the shapes the program's own files have: tables, lists, plain values.
constexpr std::string_view kBase = R"(
top = 1
[log]
mode = ['file']
level = 'Error'
[log.file]
max_size = 10485760
[path.linux]
config = '/etc/x'
[[readers.list]]
name = 'a'
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  toml::Positions positions;
  auto tree = toml::Parse(text, "fuzz.toml", &positions);
  if (!tree) {
    if (!errors::As<toml::ParseError>(tree.error()) && tree.error().Text().empty()) {
      fail("refusal without a text", std::string(text));
    }
    return 0;
  }

  // A tree holding NaN equals nothing, not even itself; the comparisons below mean nothing for it.
  if (!(*tree == *tree)) return 0;
  toml::Table self = *tree;
  toml::Merge(self, *tree, [](const std::string&) {});
  if (!(self == *tree)) fail("merging a tree over itself changed it", std::string(text));

  toml::Loader loader;
  loader.SetMismatchReport([](const std::string&) {});
  if (auto err = loader.Read(kBase)) fail("base layer refused", err.Text());
  if (auto err = loader.Merge(text, "fuzz.toml")) fail("parsed text refused by Merge", err.Text());
  toml::Table once = loader.Tree();
  if (auto err = loader.Merge(text, "fuzz.toml")) fail("second Merge refused", err.Text());
  if (!(loader.Tree() == once)) fail("merging a layer twice differs from once", std::string(text));
  return 0;
}
