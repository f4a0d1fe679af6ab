// The metadata reply on arbitrary bytes: the line choice and the mapping onto
// WorkspaceMetadata (with the version, requirement and platform parsers
// inside it), and the rendering of whatever error comes out. None may crash,
// hang, leak or read out of bounds, and a parse error always points inside
// the line it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "metadata/metadata.h"
#include "metadata/version.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

size_t json_line_length(std::string_view out) {
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    if (out[start] == '{') return end - start;
    start = end + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The query hands over only standard output that is valid UTF-8.
  velmoor::Utf8Check utf8 = velmoor::check_utf8(bytes);
  std::string_view out = bytes.substr(0, utf8.valid_up_to);

  velmoor::MetadataResult result = velmoor::parse_metadata_output(out);
  if (const auto* error = std::get_if<velmoor::MetadataError>(&result)) {
    check(!error->render().empty());
    if (error->kind == velmoor::MetadataError::Kind::kMetadataJson) {
      check(error->line == 1);
      check(error->column >= 1 && error->column <= json_line_length(out) + 1);
      check(!error->text.empty());
    }
  } else {
    check(json_line_length(out) > 0);
  }

  // The small languages alone, on text they would never see from cargo.
  velmoor::SemVer version;
  velmoor::VersionReq req;
  velmoor::PlatformSpec platform;
  (void)velmoor::parse_semver(bytes, version);
  (void)velmoor::parse_version_req(bytes, req);
  (void)velmoor::parse_platform(bytes, platform);

  // A failed tool's standard error, whatever its bytes.
  velmoor::MetadataError raw;
  raw.kind = velmoor::MetadataError::Kind::kToolExitFailureRawStderr;
  raw.text.assign(bytes);
  raw.valid_up_to = utf8.valid_up_to;
  raw.error_len = utf8.error_len;
  check(!raw.render().empty());
  if (utf8.valid) {
    velmoor::MetadataError text;
    text.kind = velmoor::MetadataError::Kind::kToolExitFailure;
    text.text.assign(bytes);
    check(!text.render().empty());
  }
  return 0;
}
