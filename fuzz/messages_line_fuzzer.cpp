// The line rule on arbitrary bytes: no crash, hang or leak; a text line holds
// its input byte for byte; the validating classification agrees with the
// full parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoor;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  BuildMessage parsed = parse_message_line(line);
  std::string name;
  bool success = false;
  MessageKind kind = classify_message_line(line, name, success);
  if (kind != kind_of(parsed)) std::abort();
  if (auto* text = std::get_if<TextLineRecord>(&parsed); text != nullptr && text->text != line) std::abort();
  if (auto* artifact = std::get_if<ArtifactRecord>(&parsed); artifact != nullptr && artifact->target.name != name) {
    std::abort();
  }
  if (auto* finished = std::get_if<BuildFinishedRecord>(&parsed); finished != nullptr && finished->success != success) {
    std::abort();
  }
  return 0;
}
