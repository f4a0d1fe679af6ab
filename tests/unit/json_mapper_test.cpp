/*
 * Maps whole JSON texts onto sample records and compares each verdict, message and position with
 * the expected one. The map overloads list a record's fields as a table. The outcome helper runs a
 * Reader and a mapper over one text, and turns success or the reader's error into a single string
 * that the case tables can hold. Mapper failures are stored in the reader, so there is one place
 * to look for both syntax and field errors. The global allocation functions are replaced for the
 * whole program, which lets one test measure what a failed mapping allocates.
 */
#include "json/mapper.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Allocations are counted, so that a test can tell that a quiet mapping
// fails without any.
namespace {
// Only the difference between two readings means anything, since the test framework's own
// allocations are counted too.
size_t allocations = 0;
}  // namespace

// The standard array form calls this one, so it is counted as well. malloc(0) may return null,
// which would look like exhausted memory, so a size of 0 asks for one byte.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmoor::json {
namespace {

// A mapper for records made of the slot types every mapper reads alone.
template <Unlisted kUnlisted>
class PlainMapper final : public ObjectMapper<PlainMapper<kUnlisted>, kUnlisted> {
 public:
  using ObjectMapper<PlainMapper<kUnlisted>, kUnlisted>::ObjectMapper;
};

enum class Color : uint8_t { kRed, kGreen, kBlue };
// The names stand in the order of the enumerators: "blue" at index 2 goes with Color::kBlue.
constexpr std::array<std::string_view, 3> kColorNames = {"red", "green", "blue"};
// The second value is what a type error says it expected, as in "invalid type: null, expected a
// color".
constexpr Variants variants_of(Color) noexcept { return {kColorNames, "a color"}; }

// With a single name the message says "expected `only`" and drops "one of".
enum class Lone : uint8_t { kOnly };
constexpr std::array<std::string_view, 1> kLoneNames = {"only"};
constexpr Variants variants_of(Lone) noexcept { return {kLoneNames}; }

// Without any names every string is refused, so a text can only leave such a field out.
enum class Empty : uint8_t {};
constexpr Variants variants_of(Empty) noexcept { return {}; }

struct Inner {
  std::string label;
  // The default is not zero, so a test can tell a kept default from a field that was cleared.
  // Item's flag is true for the same reason.
  uint64_t count = 7;
};

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> alias;
  bool flag = true;
  Color color = Color::kRed;
  Inner inner;
  Lone lone = Lone::kOnly;
  Empty empty{};
};

template <class M>
bool map(M& m, Inner& i) {
  // The description appears in type errors, as in "expected an inner object".
  return m.object("an inner object",
                  required("label", i.label),
                  defaulted("count", i.count));
}

template <class M>
bool map(M& m, Item& item) {
  // The order of this table decides which absent field is reported: for {"flag":true} the fields
  // name, note and inner are all missing, and name is the one given.
  return m.object("an item",
                  required("name", item.name),
                  nullable("note", item.note),
                  optional("alias", item.alias),
                  defaulted("flag", item.flag),
                  defaulted("color", item.color),
                  required("inner", item.inner),
                  defaulted("lone", item.lone),
                  defaulted("empty", item.empty));
}

template <Unlisted kUnlisted = Unlisted::kChecked>
std::string outcome(const std::string& text, Item* out = nullptr, Options options = {}) {
  Reader r(text, options);
  PlainMapper<kUnlisted> m(r);
  Item item;
  // finish() is asked only after the record has been mapped, and the text counts as good only if
  // it agrees too.
  if (map(m, item) && r.finish()) {
    if (out != nullptr) *out = item;
    return "ok";
  }
  // A false result must come with a stored failure, or a caller would have nothing to report.
  EXPECT_TRUE(r.failed()) << "false without a failure: " << text;
  Error e = r.error();
  return e.message + " @" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

// This piece is 21 bytes long. Columns behind it are given as its size plus an offset:
// {"note":null, takes 13, the piece 21 and the closing brace 1, so one past the brace is column
// 36, or 21 + 15.
const std::string kInner = R"("inner":{"label":"l"})";
// Holds just the three fields that must be present; the others are left to their defaults.
const std::string kMinimal = R"({"name":"n","note":null,)" + kInner + "}";

struct Case {
  std::string text;
  std::string want;
};

TEST(JsonMapper, PresenceRules) {
  // A type error points at the start of the value. In {"name":null the brace, the key and the
  // colon fill columns 1 to 8, so null is reported at 9.
  const Case cases[] = {
      {kMinimal, "ok"},
      // Required: present, and null is no string.
      {R"({"note":null,)" + kInner + "}", "missing field `name` @1:" + std::to_string(kInner.size() + 15)},
      {R"({"name":null,"note":null,)" + kInner + "}", "invalid type: null, expected a string @1:9"},
      // Nullable: present, possibly null.
      {R"({"name":"n",)" + kInner + "}", "missing field `note` @1:" + std::to_string(kInner.size() + 14)},
      {R"({"name":"n","note":"x",)" + kInner + "}", "ok"},
      {R"({"name":"n","note":1,)" + kInner + "}", "invalid type: integer `1`, expected a string @1:20"},
      // Optional: absent or null.
      {R"({"name":"n","note":null,"alias":null,)" + kInner + "}", "ok"},
      {R"({"name":"n","note":null,"alias":true,)" + kInner + "}",
       "invalid type: boolean `true`, expected a string @1:33"},
      // Defaulted: absent keeps the default, null is refused.
      {R"({"name":"n","note":null,"flag":null,)" + kInner + "}", "invalid type: null, expected a boolean @1:32"},
      {R"({"name":"n","note":null,"color":null,)" + kInner + "}", "invalid type: null, expected a color @1:33"},
      // Nested records, by their own tables.
      {R"({"name":"n","note":null,"inner":{}})", "missing field `label` @1:35"},
      {R"({"name":"n","note":null,"inner":[]})", "invalid type: sequence, expected an inner object @1:33"},
      {R"({"name":"n","note":null,"inner":{"label":"l","count":-1}})",
       "invalid type: integer `-1`, expected u64 @1:54"},
      {"[]", "invalid type: sequence, expected an item @1:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;

  Item item;
  ASSERT_EQ(outcome(kMinimal, &item), "ok");
  EXPECT_EQ(item.name, "n");
  EXPECT_FALSE(item.note.has_value());
  EXPECT_FALSE(item.alias.has_value());
  EXPECT_TRUE(item.flag);
  EXPECT_EQ(item.color, Color::kRed);
  EXPECT_EQ(item.inner.label, "l");
  EXPECT_EQ(item.inner.count, 7u);

  // Every field but lone and empty is given, in another order than the table's, and with values
  // that differ from the defaults. The record is built afresh inside the helper, so nothing can be
  // left over from the mapping above.
  ASSERT_EQ(outcome(R"({"inner":{"count":2,"label":"m"},"color":"blue","flag":false,"alias":"a","note":"t","name":"o"})",
                    &item),
            "ok");
  EXPECT_EQ(item.name, "o");
  EXPECT_EQ(item.note, "t");
  EXPECT_EQ(item.alias, "a");
  EXPECT_FALSE(item.flag);
  EXPECT_EQ(item.color, Color::kBlue);
  EXPECT_EQ(item.inner.label, "m");
  EXPECT_EQ(item.inner.count, 2u);
}

TEST(JsonMapper, FieldMessagesWithTheirPositions) {
  const std::string several_missing = R"({"flag":true})";
  // Columns count from 1. In {"name":"n","name":"n"} the first member with its comma ends at 12
  // and the second key with its colon at 19, so the duplicate is reported at 20. For "Red" the
  // string fills columns 33 to 37, which puts the unknown variant at 38.
  const Case cases[] = {
      // Missing: one past the closing brace; the first missing one in table
      // order, whatever order the keys came in.
      {several_missing, "missing field `name` @1:14"},
      {R"({"inner":{"label":"l"},"note":null})", "missing field `name` @1:36"},
      {"{\n  \"name\": \"n\",\n  \"note\": null\n}", "missing field `inner` @4:2"},
      // Duplicate: where the second value starts, before it is read, even
      // when it would not parse; keys compare after unescaping.
      {R"({"name":"n","name":"n"})", "duplicate field `name` @1:20"},
      {"{\"name\":\"n\",\n\"name\": ?}", "duplicate field `name` @2:8"},
      {R"({"n\u0061me":"n","name":"n"})", "duplicate field `name` @1:25"},
      {R"({"name":"n","note":null,)" + kInner + R"(,"inner":5})", "duplicate field `inner` @1:" +
                                                                     std::to_string(kInner.size() + 34)},
      // Unknown variant: one past the string that named it.
      {R"({"name":"n","note":null,"color":"Red",)" + kInner + "}",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` @1:38"},
      {R"({"name":"n","note":null,"color":"gr\u0065y",)" + kInner + "}",
       "unknown variant `grey`, expected one of `red`, `green`, `blue` @1:44"},
      {R"({"name":"n","note":null,"lone":"other",)" + kInner + "}", "unknown variant `other`, expected `only` @1:39"},
      {R"({"name":"n","note":null,"empty":"any",)" + kInner + "}", "unknown variant `any`, there are no variants @1:38"},
      // The reader's own failures come through as they are.
      {R"({"name":"n","note":null,)" + kInner, "EOF while parsing an object @1:" + std::to_string(kInner.size() + 25)},
      {R"({"name":"n","note":null,"x":[1,],)" + kInner + "}", "trailing comma @1:32"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// Each reporting method returns false, so a caller can pass its result straight on. The later
// calls must not replace the first message, since that one names the cause. Nothing has been read
// yet, hence column 1.
TEST(JsonMapper, TheFirstFailureIsKept) {
  Reader r(R"({"a":1})");
  MapperBase m(r);
  EXPECT_FALSE(m.duplicate_field("name"));
  EXPECT_FALSE(m.missing_field("other"));
  EXPECT_FALSE(m.unknown_variant("v", kColorNames));
  EXPECT_EQ(r.error().message, "duplicate field `name`");
  EXPECT_EQ(r.error().column, 1u);
}

// A quiet reader gives the same verdicts, with the messages' fixed prefixes
// only, and allocates nothing for them.
TEST(JsonMapper, QuietMappingKeepsTheVerdictAndThePrefix) {
  // Without descriptions a message loses its names and values, but its position stays the same.
  const Options quiet{.describe_errors = false};
  const Case cases[] = {
      {kMinimal, "ok"},
      {R"({"flag":true})", "missing field @1:14"},
      {R"({"name":"n","name":"n"})", "duplicate field @1:20"},
      {R"({"name":"n","note":null,"color":"Red",)" + kInner + "}", "unknown variant @1:38"},
      {R"({"name":null})", "invalid type @1:9"},
      {R"({"name":"n","note":null,"x":[1,],)" + kInner + "}", "trailing comma @1:32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text, nullptr, quiet), c.want) << c.text;
    EXPECT_EQ(outcome(c.text) == "ok", c.want == "ok") << c.text;
  }
  for (const Case& c : cases) {
    // The claim about allocations concerns failures only.
    if (c.want == "ok") continue;
    for (const bool describe : {false, true}) {
      Reader r(c.text, Options{.describe_errors = describe});
      PlainMapper<Unlisted::kChecked> m(r);
      Item item;
      // Read after the reader, the mapper and the record exist, so that only the mapping itself is
      // measured. The sample values are short enough for the usual string libraries to hold them
      // without heap memory.
      const size_t before = allocations;
      const bool mapped = map(m, item);
      const size_t made = allocations - before;
      EXPECT_FALSE(mapped) << c.text;
      // A syntax failure is a fixed message in either mode; the others are
      // formatted when described.
      const bool formatted = c.want.rfind("trailing comma", 0) != 0;
      if (describe && formatted) {
        EXPECT_GT(made, 0u) << c.text;
      } else {
        EXPECT_EQ(made, 0u) << c.text;
      }
    }
  }
}

TEST(JsonMapper, UnlistedKeysAreSkipped) {
  // The reader stops at column pre.size() + 512, which is the 512th bracket. Together with the
  // surrounding object that is the 513th open level. Skipping for syntax alone accepts all 600.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The unlisted key comes last, when the required fields have been read, so the result depends on
  // its value alone.
  const std::string pre = R"({"name":"n","note":null,)" + kInner + R"(,"x":)";
  const struct {
    std::string value;
    std::string checked;  // skipped in full
    std::string syntax;   // skipped for its syntax alone
  } cases[] = {
      {R"({"a":[1,{"b":null}]})", "ok", "ok"},
      {R"("\uDC00")", "invalid unicode code point @1:" + std::to_string(pre.size() + 2), "ok"},
      {deep, "recursion limit exceeded @1:" + std::to_string(pre.size() + 512), "ok"},
      {"tru", "expected ident @1:" + std::to_string(pre.size() + 4), "expected ident @1:" + std::to_string(pre.size() + 4)},
  };
  for (const auto& c : cases) {
    const std::string text = pre + c.value + "}";
    // Only the start of the text is printed, as the deep case has 1200 brackets.
    EXPECT_EQ(outcome<Unlisted::kChecked>(text), c.checked) << text.substr(0, 200);
    EXPECT_EQ(outcome<Unlisted::kSyntaxOnly>(text), c.syntax) << text.substr(0, 200);
  }
  // Given twice, an unlisted key is no duplicate.
  EXPECT_EQ(outcome(R"({"x":1,"name":"n","x":2,"note":null,)" + kInner + "}"), "ok");
}

// A field consumed before the table ran counts as seen: given again, it is a
// duplicate; and it is not missing.
TEST(JsonMapper, MembersOfAnObjectAlreadyOpened) {
  // `seen` has one bit for each table entry, the lowest for the first, so 1 means that label has
  // been consumed. Unlike in Inner's own table, count is required here.
  auto members = [](const std::string& text, uint64_t seen) {
    Reader r(text);
    PlainMapper<Unlisted::kChecked> m(r);
    std::string_view key;
    Inner inner;
    if (!r.begin_object()) return std::string("not an object");
    // Plays the caller that has already taken the first member itself, before the table goes on
    // from there.
    if (seen != 0 && !(r.next_member(key) && r.skip_value())) return std::string("no first member");
    if (m.members(seen, required("label", inner.label), required("count", inner.count))) return std::string("ok");
    return r.error().message;
  };
  EXPECT_EQ(members(R"({"count":1,"label":"l"})", 0), "ok");
  EXPECT_EQ(members(R"({"label":"l"})", 0), "missing field `count`");
  EXPECT_EQ(members(R"({"label":"l","count":1})", 1), "ok");
  EXPECT_EQ(members(R"({"label":"l","label":"m","count":1})", 1), "duplicate field `label`");
  // The mapper goes by the bit and not by the key that was really read: the first member was "x",
  // yet label counts as seen and only count is reported missing.
  EXPECT_EQ(members(R"({"x":"l"})", 1), "missing field `count`");
}

}  // namespace
}  // namespace velmoor::json
