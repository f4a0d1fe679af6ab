// The small languages inside a metadata reply: semantic versions, version
// requirements and platform specifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoor {

// Semantic Versioning 2.0.0: 1.2.3, 1.0.0-alpha.1, 1.0.0+build.5.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the "-", empty when there is none
  std::string build;  // without the "+", empty when there is none
};

// One comparator of a requirement: an operator and a version whose minor and
// patch may be left out or written as a wildcard (1, 1.2, 1.*, 1.2.x).
struct Comparator {
  enum class Op : uint8_t { kExact, kGreater, kGreaterEq, kLess, kLessEq, kTilde, kCaret, kWildcard };
  Op op = Op::kCaret;  // a bare 1.2 means ^1.2
  uint64_t major = 0;  // meaningless for a lone "*"
  std::optional<uint64_t> minor;
  std::optional<uint64_t> patch;
  std::string pre;
};

// A requirement as Cargo writes it in a dependency: comparators separated by
// commas. A wildcard without an operator (*, 1.*, 1.2.x) is a kWildcard
// comparator; a bare "*" must stand alone.
struct VersionReq {
  std::vector<Comparator> comparators;
};

// A dependency's "target": a target name such as x86_64-unknown-linux-gnu, or
// a cfg(...) expression over names and key = "value" pairs with all, any and
// not. Kept as written once it is known to parse.
struct PlatformSpec {
  bool is_cfg = false;
  std::string text;
};

// Each returns an error text saying what is wrong with `text` (quoted in it),
// or none after filling `out`.
std::optional<std::string> parse_semver(std::string_view text, SemVer& out);
std::optional<std::string> parse_version_req(std::string_view text, VersionReq& out);
std::optional<std::string> parse_platform(std::string_view text, PlatformSpec& out);

}  // namespace velmoor
