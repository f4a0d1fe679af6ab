// The reader on arbitrary bytes, driven two ways: the validating skip, and a
// walk through typed reads chosen by peeking. Both must agree on whether the
// document is valid JSON, and neither may crash, hang or read out of bounds.
// The syntax-only skip is held against the validating one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace {

using velmoor::json::Reader;
using velmoor::json::Type;

// One value by its peeked type; containers walked member by member. Bounded
// by the reader's depth limit, which the small limit below keeps shallow.
bool walk(Reader& r) {
  Type type;
  if (!r.peek(type)) return false;
  switch (type) {
    case Type::kObject: {
      if (!r.begin_object()) return false;
      std::string_view key;
      while (r.next_member(key)) {
        if (!walk(r)) return false;
      }
      return !r.failed();
    }
    case Type::kArray:
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        if (!walk(r)) return false;
      }
      return !r.failed();
    case Type::kString: {
      std::string s;
      return r.read_string(s);
    }
    case Type::kBool: {
      bool b;
      return r.read_bool(b);
    }
    case Type::kNull:
      return r.read_null();
    case Type::kNumber: {
      std::string_view text;
      return r.read_number(text);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmoor::json::Options options{.max_depth = 64};
  Reader skipping(text, options);
  bool skipped = skipping.skip_value() && skipping.finish();
  Reader walking(text, options);
  bool walked = walk(walking) && walking.finish();
  if (skipped != walked) std::abort();
  if (!skipped) {
    // Both stop at the same place with the same message.
    auto a = skipping.error();
    auto b = walking.error();
    if (a.message != b.message || a.offset != b.offset || a.offset > size) std::abort();
  }
  // The syntax-only skip agrees with the full one wherever neither depth
  // nor surrogate pairing decides, and never stops before it.
  Reader syntax(text, options);
  const bool syntax_ok = syntax.skip_syntax() && syntax.finish();
  if (skipped && !syntax_ok) std::abort();
  if (!skipped) {
    namespace msg = velmoor::json::msg;
    const auto full = skipping.error();
    const bool beyond_syntax = full.message == msg::kRecursionLimitExceeded ||
                               full.message == msg::kLoneLeadingSurrogate ||
                               full.message == msg::kInvalidUnicodeCodePoint;
    if (!beyond_syntax) {
      if (syntax_ok) std::abort();
      const auto alone = syntax.error();
      if (alone.message != full.message || alone.offset != full.offset) std::abort();
    } else if (!syntax_ok && syntax.error().offset < full.offset) {
      std::abort();
    }
  }
  // A typed read of a value of another type describes what it found.
  Reader typed(text, options);
  uint64_t n;
  if (!typed.read_u64(n) && typed.error().message.empty()) std::abort();
  return 0;
}
