// The search skips some lines without parsing them; that must never hide an
// artifact or a build-finished message from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "messages/messages.h"
#include "messages/skip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The search only ever sees valid UTF-8 lines.
  if (!velmoor::is_valid_utf8(line)) return 0;
  if (!velmoor::skippable_at_a_glance(line)) return 0;
  std::string name;
  bool success = false;
  const velmoor::MessageKind kind = velmoor::classify_message_line(line, name, success);
  if (kind == velmoor::MessageKind::kCompilerArtifact || kind == velmoor::MessageKind::kBuildFinished) {
    std::abort();
  }
  return 0;
}
