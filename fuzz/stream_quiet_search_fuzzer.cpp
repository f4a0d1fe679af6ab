// The quiet search on generated streams must find what the full
// classification of every line finds: the same artifact, or none. The input
// drives a generator of lines shaped like cargo's, with the spellings and
// slips that a scan looking only at names could fall for: escaped keys,
// names and reasons, members in any order, whitespace, a second target or
// name, names in other objects, names that differ only in "-" and "_", and
// lines cut short, bent or not UTF-8. The scan is also held to its promise
// line by line: it never rules out a line that is the crate's artifact.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../tests/unit/search_oracle_test_support.h"
#include "messages/artifact_scan.h"

namespace {

using velmoor::normalize;

constexpr std::string_view kNames[] = {"my-crate", "my_crate", "My_crate", "my_crat", "my_crate_",
                                       "my--crate", "", "a", "a-b", "build-script-build"};
constexpr std::string_view kReasons[] = {"compiler-artifact", "compiler-artifact", "compiler-artifact",
                                         "compiler-message", "build-finished", "Compiler-Artifact"};

class Generator {
 public:
  explicit Generator(FuzzedDataProvider& in) : in_(in) {}

  std::string_view pick_name() { return in_.PickValueInArray(kNames); }

  // A JSON string of `text`: as it stands, or with one byte, every hyphen or
  // every underscore written as a \u escape, or a solidus escaped.
  std::string string(std::string_view text) {
    std::string out = "\"";
    const uint8_t how = in_.ConsumeIntegral<uint8_t>();
    const size_t which = text.empty() ? 0 : how % text.size();
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool escape = (how >= 0xF0 && i == which) || (how >= 0xE8 && how < 0xF0 && c == '-') ||
                          (how >= 0xE0 && how < 0xE8 && c == '_');
      if (escape) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(c);
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    if (how >= 0xD8 && how < 0xE0) out += "\\/";
    return out + "\"";
  }

  std::string space() {
    if (!spaced_) return {};
    static constexpr std::string_view kSpaces[] = {"", "", " ", "\t", "\r ", "  "};
    return std::string(in_.PickValueInArray(kSpaces));
  }

  std::string member(std::string_view key, const std::string& value) {
    return space() + string(key) + space() + ":" + space() + value;
  }

  std::string object(std::vector<std::string> members) {
    // A few swaps put the members in another order.
    for (int swaps = in_.ConsumeIntegralInRange(0, 3); swaps > 0 && members.size() > 1; --swaps) {
      std::swap(members[in_.ConsumeIntegralInRange<size_t>(0, members.size() - 1)],
                members[in_.ConsumeIntegralInRange<size_t>(0, members.size() - 1)]);
    }
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + space() + "}";
  }

  std::string target() {
    std::vector<std::string> members = {
        member("kind", "[" + string("lib") + "]"),
        member("crate_types", "[" + string("cdylib") + "," + string("rlib") + "]"),
        member("name", string(pick_name())),
        member("src_path", string("/w/src/lib.rs")),
        member("edition", string("2021")),
        member("doc", "true"),
    };
    const uint8_t extra = in_.ConsumeIntegral<uint8_t>();
    if (extra & 1) members.push_back(member("name", string(pick_name())));
    if (extra & 2) members.push_back(member("nested", object({member("name", string(pick_name()))})));
    if (extra & 4) members.erase(members.begin() + 2);
    return object(std::move(members));
  }

  std::string artifact() {
    spaced_ = in_.ConsumeIntegral<uint8_t>() < 40;
    std::vector<std::string> members = {
        member("reason", string(in_.PickValueInArray(kReasons))),
        member("package_id", string("pkg " + std::to_string(serial_++))),
        member("manifest_path", string("/w/Cargo.toml")),
        member("target", target()),
        member("profile", object({member("opt_level", string("0")), member("debuginfo", "2"),
                                  member("debug_assertions", "true"), member("overflow_checks", "true"),
                                  member("test", "false")})),
        member("features", "[]"),
        member("filenames", "[" + string("/w/target/libmy_crate.so") + "," + string("/w/target/libmy_crate.rlib") + "]"),
        member("executable", "null"),
        member("fresh", "false"),
    };
    const uint8_t extra = in_.ConsumeIntegral<uint8_t>();
    if (extra & 1) members.push_back(member("target", target()));
    if (extra & 2) members.push_back(member("reason", string(in_.PickValueInArray(kReasons))));
    if (extra & 4) members.push_back(member("other", object({member("target", target())})));
    if (extra & 8) members.push_back(member("name", string(pick_name())));
    return space() + object(std::move(members)) + space();
  }

  // A line cut short, or with one byte changed, inserted or removed.
  std::string bent(std::string line) {
    if (line.empty()) return line;
    const size_t at = in_.ConsumeIntegralInRange<size_t>(0, line.size() - 1);
    static constexpr std::string_view kBytes = "\"\\{}[],: -_u0\x01\xff\xc3";
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0: return line.substr(0, at);
      case 1: line[at] = in_.PickValueInArray({'"', '\\', '{', '}', ',', ':', '-', '_'}); return line;
      case 2: line.insert(line.begin() + static_cast<ptrdiff_t>(at), kBytes[at % kBytes.size()]); return line;
      case 3: line.erase(at, 1); return line;
      default: return line;
    }
  }

  std::string line() {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0: return in_.ConsumeRandomLengthString(300);
      case 1: return "   Compiling my-crate v0.1.0";
      case 2: return R"({"reason":"build-finished","success":true})";
      default: return bent(artifact());
    }
  }

  bool more() { return in_.remaining_bytes() > 0; }

 private:
  FuzzedDataProvider& in_;
  bool spaced_ = false;
  int serial_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Generator generate(in);
  const std::string crate(generate.pick_name());
  const std::string wanted = normalize(crate);

  std::string content;
  for (int lines = 0; lines < 12 && generate.more(); ++lines) {
    const std::string line = generate.line();
    content += line;
    content += '\n';
    if (line.find('\n') != std::string::npos || !velmoor::is_valid_utf8(line)) continue;
    velmoor::BuildMessage message = velmoor::parse_message_line(line);
    const auto* artifact = std::get_if<velmoor::ArtifactRecord>(&message);
    if (artifact != nullptr && normalize(artifact->target.name) == wanted &&
        velmoor::cannot_be_artifact_of(line, wanted)) {
      std::abort();  // the crate's own artifact ruled out
    }
  }
  if (velmoor::testing::artifact_found_by_quiet_search(content, crate) !=
      velmoor::testing::first_artifact_by_full_classification(content, crate)) {
    std::abort();
  }
  return 0;
}
