// Feeds any bytes to the decoding of the events server's answer, as the access loop receives it.
// An accepted answer must write without error, and reading what it wrote must give a record that
// writes the same text and has the same debug text; a refusal must leave the record untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/model.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  model::AccessResponse r;
  r.Message = "untouched";
  if (auto err = model::Unmarshal(input, r)) {
    if (r.Message != "untouched" || r.Action || r.User || r.Confirmation)
      fail("a refused answer changed the record", err.Text());
    if (err.Text().empty()) fail("a refusal without a text", std::string(input));
    return 0;
  }
  const std::string debug = model::DebugText(r);
  auto text = model::Marshal(r);
  if (!text) fail("an accepted answer does not write", text.error().Text());
  model::AccessResponse back;
  if (auto err = model::Unmarshal(*text, back)) fail("written answer does not read back", *text);
  auto again = model::Marshal(back);
  if (!again || *again != *text) fail("second write differs", *text);
  if (model::DebugText(back) != debug) fail("debug text differs after a round trip", *text);
  return 0;
}
