// Records filled from JSON objects, one table per record.
//
// A record's mapping is one function whose body lists its keys, one line
// each: the key, the slot its value fills (the slot's C++ type says how the
// value is read) and the key's presence rule.
//
//   template <class M>
//   bool map(M& m, ErrorCodeRecord& c) {
//     return m.object(required("code", c.code),
//                     optional("explanation", c.explanation));
//   }
//
// A concrete mapper derives from ObjectMapper, which reads the slot types
// common to all (booleans, strings, integers, enumerations, optional values),
// and adds a value() overload for each slot type of its own; a nested record
// is read by its own map(), found next to the record or the concrete mapper.
// An object's members are
// walked once: a listed key's value is read into its slot, a listed key given
// twice fails ("duplicate field"), the values of keys not listed are skipped,
// and after the closing brace every required key must have been seen
// ("missing field", the first one in table order).
//
// Failures are recorded in the reader, in its mode: a quiet reader
// (Options::describe_errors false) keeps only the fixed prefix of each
// message, so that a failed mapping allocates nothing; a describing one keeps
// the message in full, with the position where the mapping stopped. Every
// call that returns false has left the reader failed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.h"

namespace velmoor::json {

// The fixed prefixes of the mapping's messages, which quiet readers keep.
namespace msg {
inline constexpr std::string_view kMissingField = "missing field";
inline constexpr std::string_view kDuplicateField = "duplicate field";
inline constexpr std::string_view kUnknownVariant = "unknown variant";
}  // namespace msg

enum class Presence : uint8_t {
  kRequired,   // present, read by the slot's type (null only where that type takes it)
  kNullable,   // present; null leaves the slot as it is
  kOptional,   // absent or null leaves the slot as it is
  kDefaulted,  // absent leaves the slot's default; present, read as if required
};

// One line of a table. `Slot` is a reference to the record's member, or a
// small value that stands for one (a tag for a value that is checked and
// dropped, say).
template <class Slot>
struct Field {
  std::string_view key;
  Presence presence;
  Slot slot;
};

// The lines of a table: required("name", r.name), optional(...), ...
template <Presence kPresence>
struct MakeField {
  template <class Slot>
  constexpr Field<Slot> operator()(std::string_view key, Slot&& slot) const noexcept {
    return {key, kPresence, std::forward<Slot>(slot)};
  }
};
inline constexpr MakeField<Presence::kRequired> required;
inline constexpr MakeField<Presence::kNullable> nullable;
inline constexpr MakeField<Presence::kOptional> optional;
inline constexpr MakeField<Presence::kDefaulted> defaulted;

// The strings of an enumeration, in the order of its enumerators, and what
// its "invalid type" message says was expected. An enumeration E is read by
// every mapper once `variants_of(E)` returns these (found next to E).
struct Variants {
  std::span<const std::string_view> names;
  std::string_view expected = "a string";
};

// How the values of keys that a table does not list are passed over.
enum class Unlisted : uint8_t {
  kChecked,     // checked in full (Reader::skip_value), levels counted
  kSyntaxOnly,  // for their JSON syntax alone (Reader::skip_syntax)
};

// In what order the keys of an object are expected.
enum class KeyOrder : uint8_t {
  kAny,    // each key is looked up from the table's start
  kTable,  // mostly the table's: the field after the last one found is tried first
};

// What every mapper reports alike, in the reader's mode.
class MapperBase {
 public:
  explicit MapperBase(Reader& reader) noexcept : r_(reader) {}

  // "missing field `key`" at the cursor.
  bool missing_field(std::string_view key);
  // "duplicate field `key`" at the cursor.
  bool duplicate_field(std::string_view key);
  // "unknown variant `value`, expected one of `a`, `b`" ("expected `a`" with
  // one name, "there are no variants" with none) at the cursor.
  bool unknown_variant(std::string_view value, std::span<const std::string_view> names);

 protected:
  Reader& r_;
};

template <class Derived, Unlisted kUnlisted, KeyOrder kOrder = KeyOrder::kAny>
class ObjectMapper : public MapperBase {
 public:
  using MapperBase::MapperBase;

  // An object read by the table `fields`; `expected` names it in the
  // "invalid type" message for a value that is no object.
  template <class... S>
  [[gnu::always_inline]] bool object(std::string_view expected, Field<S>... fields) {
    return r_.begin_object(expected) && members(0, fields...);
  }
  template <class... S>
  [[gnu::always_inline]] bool object(Field<S>... fields) {
    return r_.begin_object() && members(0, fields...);
  }

  // The members of an object already opened, through its closing brace.
  // `seen` has a bit per field in table order, set for a field whose key was
  // consumed before the table ran.
  template <class... S>
  [[gnu::always_inline]] bool members(uint64_t seen, Field<S>... fields) {
    static_assert(sizeof...(S) <= 64, "a bit per field");
    return walk(seen, std::index_sequence_for<S...>{}, fields...);
  }

  // ------------------------------------------------ slot types read alike

  bool value(bool& b) { return r_.read_bool(b); }
  bool value(std::string& s) { return r_.read_string(s); }
  bool value(uint32_t& n) { return r_.read_u32(n); }
  bool value(uint64_t& n) { return r_.read_u64(n); }

  // Null and absence are the table's business; here the value is present.
  template <class T>
  bool value(std::optional<T>& o) {
    return derived().value(o.emplace());
  }

  template <class E>
    requires std::is_enum_v<E> && requires(E e) { variants_of(e); }
  bool value(E& e) {
    const Variants variants = variants_of(E{});
    std::string_view s;
    if (!r_.read_string_view(s, variants.expected)) return false;
    for (size_t i = 0; i < variants.names.size(); ++i) {
      if (variants.names[i] == s) {
        e = static_cast<E>(i);
        return true;
      }
    }
    return unknown_variant(s, variants.names);
  }

  // A nested record, by its own table.
  template <class R>
    requires std::is_class_v<R> && requires(Derived& m, R& r) { map(m, r); }
  bool value(R& record) {
    return map(derived(), record);
  }

 private:
  Derived& derived() noexcept { return static_cast<Derived&>(*this); }

  // Inlined into each table function, so that the keys are constants there
  // and looking one up costs a length test per field and a compare of the
  // few whose length matches.
  template <size_t... I, class... S>
  [[gnu::always_inline]] bool walk(uint64_t seen, std::index_sequence<I...>, Field<S>... fields) {
    std::string_view key;
    [[maybe_unused]] size_t next = 0;
    while (r_.next_member(key)) {
      bool ok = true;
      bool listed;
      if constexpr (kOrder == KeyOrder::kTable) {
        size_t index = sizeof...(S);
        (void)(((I == next && key == fields.key && (index = I, true)) || ...) ||
               ((key == fields.key && (index = I, true)) || ...));
        listed = index < sizeof...(S);
        if (listed) {
          next = index + 1;
          (void)((I == index && (ok = take(seen, uint64_t{1} << I, fields), true)) || ...);
        }
      } else {
        listed = ((key == fields.key && (ok = take(seen, uint64_t{1} << I, fields), true)) || ...);
      }
      if (!listed) ok = skip_unlisted();
      if (!ok) return false;
    }
    if (r_.failed()) return false;
    const uint64_t needed = (uint64_t{0} | ... | (must_be_present(fields) ? uint64_t{1} << I : 0));
    if ((seen & needed) == needed) return true;
    const size_t first_missing = static_cast<size_t>(std::countr_zero(needed & ~seen));
    std::string_view missing;
    (void)((I == first_missing && (missing = fields.key, true)) || ...);
    return missing_field(missing);
  }

  template <class S>
  static constexpr bool must_be_present(const Field<S>& field) noexcept {
    return field.presence == Presence::kRequired || field.presence == Presence::kNullable;
  }

  template <class S>
  bool take(uint64_t& seen, uint64_t bit, Field<S>& field) {
    if (seen & bit) return duplicate_field(field.key);
    seen |= bit;
    if ((field.presence == Presence::kOptional || field.presence == Presence::kNullable) && r_.consume_null()) {
      return true;
    }
    return derived().value(field.slot);
  }

  bool skip_unlisted() {
    if constexpr (kUnlisted == Unlisted::kSyntaxOnly) {
      return r_.skip_syntax();
    } else {
      return r_.skip_value();
    }
  }
};

}  // namespace velmoor::json
