#include "messages/artifact_scan.h"

#include <cstdint>
#include <cstring>

#include "json/reader.h"
#include "json/string_scan.h"
#include "messages/vocabulary.h"

namespace velmoor {
namespace {

// ------------------------------------------------------------ cargo's own shape

// Cargo writes each message compact: no whitespace, and no escape in the
// keys and values that come before the target's name. A line of that shape
// is read here by plain byte comparisons; at the first byte that does not
// fit (whitespace, an escape, a value other than a string or a list of
// strings before the name), the line goes to the reader instead. A string
// without a backslash is exactly its raw bytes to the reader, and its end
// is its first quote, so what this cursor takes for a key or a name is what
// the line rule reads there. A control byte that the reader would refuse
// makes no difference: it ends nothing, and the line it stands in is no
// message at all.
enum class Shape : uint8_t { kRuledOut, kMayMatch, kOther };

class CompactCursor {
 public:
  explicit CompactCursor(std::string_view line) noexcept
      : p_(line.data()), end_(line.data() + line.size()) {}

  bool next_is(char c) const noexcept { return p_ < end_ && *p_ == c; }

  bool take(char c) noexcept {
    if (!next_is(c)) return false;
    ++p_;
    return true;
  }

  // Consumes `text`, punctuation and keys as cargo writes them, when it
  // stands next.
  bool take(std::string_view text) noexcept {
    if (static_cast<size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  // A string without a backslash, quotes consumed.
  bool plain_string(std::string_view& content) noexcept {
    if (!take('"')) return false;
    const char* close = json::find_string_stop<false>(p_, end_);
    if (close == end_ || *close != '"') return false;
    content = std::string_view(p_, static_cast<size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  // A key of the object the cursor is in and its colon; `first` for the
  // object's first member, which has no comma before it.
  bool key(std::string_view& key, bool first) noexcept {
    return (first || take(',')) && plain_string(key) && take(':');
  }

  // What stands before the target's name: a string or a list of strings.
  bool plain_value() noexcept {
    std::string_view ignored;
    if (next_is('"')) return plain_string(ignored);
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!plain_string(ignored)) return false;
    } while (take(','));
    return take(']');
  }

 private:
  const char* p_;
  const char* end_;
};

// The members before the name in the order cargo writes them, each key
// compared as it stands.
Shape in_cargos_order(std::string_view line, std::string_view wanted) noexcept {
  CompactCursor c(line);
  std::string_view value;
  if (!c.take(kCompactOpening) || !c.plain_string(value)) return Shape::kOther;
  if (value != reason_of(MessageKind::kCompilerArtifact)) return Shape::kRuledOut;
  if (c.take(R"(,"package_id":)") && c.plain_value() && c.take(R"(,"manifest_path":)") && c.plain_value() &&
      c.take(R"(,"target":{"kind":)") && c.plain_value() && c.take(R"(,"crate_types":)") && c.plain_value() &&
      c.take(R"(,"name":)") && c.plain_string(value)) {
    return same_crate_name(wanted, value) ? Shape::kMayMatch : Shape::kRuledOut;
  }
  return Shape::kOther;
}

// The members in any order.
Shape compact_shape(std::string_view line, std::string_view wanted) noexcept {
  if (Shape shape = in_cargos_order(line, wanted); shape != Shape::kOther) return shape;
  CompactCursor c(line);
  if (!c.take('{')) return Shape::kOther;
  std::string_view key, value;
  for (bool first = true;; first = false) {
    if (!c.key(key, first)) return Shape::kOther;
    if (key == kReasonKey) {
      if (!c.plain_string(value)) return Shape::kOther;
      if (value != reason_of(MessageKind::kCompilerArtifact)) return Shape::kRuledOut;
    } else if (key == kTargetKey) {
      break;
    } else if (!c.plain_value()) {
      return Shape::kOther;
    }
  }
  if (!c.take('{')) return Shape::kOther;
  for (bool first = true;; first = false) {
    if (!c.key(key, first)) return Shape::kOther;
    if (key == kTargetNameKey) break;
    if (!c.plain_value()) return Shape::kOther;
  }
  if (!c.plain_string(value)) return Shape::kOther;
  return same_crate_name(wanted, value) ? Shape::kMayMatch : Shape::kRuledOut;
}

// ------------------------------------------------------------ any other shape

// The members of the target object, the cursor just past its opening.
// Only its first "name" counts: an artifact has exactly one, and a second
// one would make the line a text line.
bool target_names_another(json::Reader& r, std::string_view wanted) {
  std::string_view key;
  while (r.next_member(key)) {
    if (key != kTargetNameKey) {
      if (!r.skip_value()) return false;
      continue;
    }
    std::string_view name;
    return r.read_string_view(name) && !same_crate_name(wanted, name);
  }
  return false;
}

}  // namespace

bool same_crate_name(std::string_view wanted, std::string_view name) noexcept {
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] == '-' ? '_' : name[i];
    if (c != wanted[i]) return false;
  }
  return true;
}

// Each verdict rests on what the line rule does with a line that is an
// artifact: it reads one object whose keys, decoded, hold one "reason" equal
// to "compiler-artifact" and one "target" object with one "name" string. Any
// "reason" of the top level that reads otherwise, or the first "target"'s
// first "name" naming another crate, therefore rules the line out. The
// members before those are passed over by the reader, which checks them as
// the full read would; wherever the reader stops, nothing is concluded.
bool cannot_be_artifact_of(std::string_view line, std::string_view wanted) {
  switch (compact_shape(line, wanted)) {
    case Shape::kRuledOut: return true;
    case Shape::kMayMatch: return false;
    case Shape::kOther: break;
  }
  json::Reader r(line, kLineOptions);
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_member(key)) {
    if (key == kReasonKey) {
      std::string_view reason;
      if (!r.read_string_view(reason)) return false;
      if (reason != reason_of(MessageKind::kCompilerArtifact)) return true;
    } else if (key == kTargetKey) {
      return r.begin_object() && target_names_another(r, wanted);
    } else if (!r.skip_value()) {
      return false;
    }
  }
  return false;
}

}  // namespace velmoor
