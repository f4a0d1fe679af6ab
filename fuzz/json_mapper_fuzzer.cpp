// The record mapper on arbitrary bytes, through a small table of every
// presence rule, a nested record, a list and an enumeration, mapped twice:
// by a quiet reader and by a describing one. Both must reach the same
// verdict and fill the same record; where they fail on the mapping's own
// terms, the quiet message is the described one's fixed prefix, at the same
// place. Neither may crash, hang or read out of bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/mapper.h"

namespace velmoor::json {
namespace {

enum class Mode : uint8_t { kFast, kSafe };
constexpr std::array<std::string_view, 2> kModeNames = {"fast", "safe"};
constexpr Variants variants_of(Mode) noexcept { return {kModeNames, "a mode"}; }

struct Limits {
  uint64_t low = 0;
  std::optional<uint64_t> high;
  bool operator==(const Limits&) const = default;
};

struct Record {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> alias;
  bool flag = true;
  Mode mode = Mode::kFast;
  Limits limits;
  std::vector<std::string> tags;
  bool operator==(const Record&) const = default;
};

template <Unlisted kUnlisted>
class FuzzMapper : public ObjectMapper<FuzzMapper<kUnlisted>, kUnlisted> {
  using Base = ObjectMapper<FuzzMapper<kUnlisted>, kUnlisted>;
  using Base::r_;

 public:
  using Base::Base;
  using Base::value;

  bool value(std::vector<std::string>& list) {
    if (!r_.begin_array()) return false;
    while (r_.next_element()) {
      if (!r_.read_string(list.emplace_back())) return false;
    }
    return !r_.failed();
  }
};

template <class M>
bool map(M& m, Limits& l) {
  return m.object("limits",
                  required("low", l.low),
                  optional("high", l.high));
}

template <class M>
bool map(M& m, Record& r) {
  return m.object("a record",
                  required("name", r.name),
                  nullable("note", r.note),
                  optional("alias", r.alias),
                  defaulted("flag", r.flag),
                  defaulted("mode", r.mode),
                  defaulted("limits", r.limits),
                  defaulted("tags", r.tags));
}

struct Outcome {
  bool ok = false;
  Record record;
  Error error;
};

template <Unlisted kUnlisted>
Outcome run(std::string_view text, bool describe) {
  Reader r(text, Options{.max_depth = 32, .describe_errors = describe});
  FuzzMapper<kUnlisted> m(r);
  Outcome out;
  out.ok = map(m, out.record) && r.finish();
  if (!out.ok) {
    if (!r.failed()) std::abort();  // every false leaves the reader failed
    out.error = r.error();
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <Unlisted kUnlisted>
void compare(std::string_view text) {
  const Outcome quiet = run<kUnlisted>(text, false);
  const Outcome described = run<kUnlisted>(text, true);
  if (quiet.ok != described.ok) std::abort();
  if (quiet.ok) {
    if (!(quiet.record == described.record)) std::abort();
    return;
  }
  const std::string_view q = quiet.error.message;
  const std::string_view d = described.error.message;
  if (q.empty() || d.empty() || described.error.offset > text.size()) std::abort();
  for (std::string_view prefix : {msg::kMissingField, msg::kDuplicateField, msg::kUnknownVariant}) {
    if (q == prefix) {
      if (!starts_with(d, std::string(prefix) + " `") || quiet.error.offset != described.error.offset) std::abort();
      return;
    }
  }
  // Describing a value of the wrong type reads it, and may find it broken.
  if (q == json::msg::kInvalidType) {
    if (starts_with(d, "invalid type: ") && quiet.error.offset != described.error.offset) std::abort();
    return;
  }
  if (q != d || quiet.error.offset != described.error.offset) std::abort();
}

}  // namespace
}  // namespace velmoor::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmoor::json::compare<velmoor::json::Unlisted::kChecked>(text);
  velmoor::json::compare<velmoor::json::Unlisted::kSyntaxOnly>(text);
  return 0;
}
