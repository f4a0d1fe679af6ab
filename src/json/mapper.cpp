/*
 * Builds and records the three failures that record mapping itself detects: a missing key, a
 * repeated key and an unmatched enumeration string. Each takes the same path: a quiet reader gets
 * only the fixed prefix, before any string is built, and a describing one gets the full text. All
 * return the reader's false, so callers can return the result directly.
 */
#include "json/mapper.h"

namespace velmoor::json {
namespace {

// "<prefix> `<name>`"
std::string with_name(std::string_view prefix, std::string_view name) {
  std::string text;
  // The 3 covers the space and the two backquotes.
  text.reserve(prefix.size() + name.size() + 3);
  text += prefix;
  text += " `";
  text += name;
  text += '`';
  return text;
}

}  // namespace

bool MapperBase::missing_field(std::string_view key) {
  if (!r_.describes_errors()) return r_.error_fixed(msg::kMissingField);
  return r_.error(with_name(msg::kMissingField, key));
}

bool MapperBase::duplicate_field(std::string_view key) {
  if (!r_.describes_errors()) return r_.error_fixed(msg::kDuplicateField);
  return r_.error(with_name(msg::kDuplicateField, key));
}

bool MapperBase::unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  if (!r_.describes_errors()) return r_.error_fixed(msg::kUnknownVariant);
  std::string text = with_name(msg::kUnknownVariant, value);
  if (names.empty()) {
    text += ", there are no variants";
  } else {
    text += names.size() == 1 ? ", expected " : ", expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += '`';
      text += names[i];
      text += '`';
    }
  }
  return r_.error(std::move(text));
}

}  // namespace velmoor::json
