/*
 * Drives the JSON reader the way callers do, both over whole documents and step by step. A caller
 * opens a container with begin_object or begin_array, loops on next_member or next_element, takes
 * each value with a typed read or a skip, and ends with finish, which accepts nothing but
 * whitespace after the value. Calls report failure by returning false, and the first failure stays
 * in the reader, so a chain joined with && can be checked once at its end. One table of broken
 * documents serves both kinds of skip, which must agree on message, line and column except for
 * surrogate escapes.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmoor::json {
namespace {

// Reads one whole document the way a caller that keeps nothing would.
Error skip_document(std::string_view text, Options options = {}) {
  // The reader works on the caller's text, so the text has to outlive it; the error is fetched
  // before the reader goes away.
  Reader r(text, options);
  // finish runs only if the value itself was good, which is how a case such as "{} x" gets past
  // the value and fails on what follows it.
  r.skip_value() && r.finish();
  // An EXPECT is needed here because the fatal ASSERT macros work only in functions returning
  // void.
  EXPECT_TRUE(r.failed()) << text;
  return r.error();
}

// One broken document and where its fault is reported. Line and column both count from 1, and the
// column starts over after a line feed. The text is an owning string so that it can hold a zero
// byte.
struct SyntaxCase {
  std::string text;
  std::string_view message;
  size_t line;
  size_t column;
};

// An input that ends too early is reported one past its last byte: "[1,2" has four bytes and gives
// column 5. A trailing comma is reported at the closing bracket, not at the comma, so "[1,]" gives
// column 4. A bad surrogate is reported at the backslash that starts its escape, but a bad hex
// digit at the digit itself. The case with a zero byte passes its length, 5, because a plain
// literal would be cut at the zero.
const std::vector<SyntaxCase> kSyntaxCases = {
      {"", msg::kEofValue, 1, 1},
      {"   ", msg::kEofValue, 1, 4},
      {"[1,2", msg::kEofList, 1, 5},
      {"[", msg::kEofList, 1, 2},
      {R"({"a":1)", msg::kEofObject, 1, 7},
      {"{", msg::kEofObject, 1, 2},
      {R"({"a")", msg::kEofObject, 1, 5},
      {R"({"a":)", msg::kEofValue, 1, 6},
      {R"([1,)", msg::kEofValue, 1, 4},
      {R"("abc)", msg::kEofString, 1, 5},
      {R"("\)", msg::kEofString, 1, 3},
      {R"("\u12)", msg::kEofString, 1, 6},
      {R"({"a" 1})", msg::kExpectedColon, 1, 6},
      {"[1 2]", msg::kExpectedListCommaOrEnd, 1, 4},
      {R"({"a":1 "b":2})", msg::kExpectedObjectCommaOrEnd, 1, 8},
      {"trux", msg::kExpectedIdent, 1, 4},
      {"nul", msg::kEofValue, 1, 4},
      {"[nulL]", msg::kExpectedIdent, 1, 5},
      {"}", msg::kExpectedValue, 1, 1},
      {"+1", msg::kExpectedValue, 1, 1},
      {"[.5]", msg::kExpectedValue, 1, 2},
      {"01", msg::kInvalidNumber, 1, 2},
      {"-01", msg::kInvalidNumber, 1, 3},
      {"-", msg::kInvalidNumber, 1, 2},
      {"-a", msg::kInvalidNumber, 1, 2},
      {"1.", msg::kInvalidNumber, 1, 3},
      {"1.e3", msg::kInvalidNumber, 1, 3},
      {"1e", msg::kInvalidNumber, 1, 3},
      {"1.5e+", msg::kInvalidNumber, 1, 6},
      {R"("\x")", msg::kInvalidEscape, 1, 3},
      {R"("\u12G4")", msg::kInvalidEscape, 1, 6},
      {R"("\u12")", msg::kUnexpectedEndOfHexEscape, 1, 6},
      {R"("\uDC00")", msg::kInvalidUnicodeCodePoint, 1, 2},
      {R"("x\uD800")", msg::kLoneLeadingSurrogate, 1, 3},
      {R"("\uD800\n")", msg::kLoneLeadingSurrogate, 1, 2},
      {R"("\uD800\u0041")", msg::kLoneLeadingSurrogate, 1, 2},
      {"\"a\tb\"", msg::kControlCharacter, 1, 3},
      {std::string("\"a\0b\"", 5), msg::kControlCharacter, 1, 3},
      {"\"a\x1f\"", msg::kControlCharacter, 1, 3},
      {"{1:2}", msg::kKeyMustBeAString, 1, 2},
      {"{,}", msg::kKeyMustBeAString, 1, 2},
      {R"({"a":1,2})", msg::kKeyMustBeAString, 1, 8},
      {"[1,]", msg::kTrailingComma, 1, 4},
      {R"({"a":1 , })", msg::kTrailingComma, 1, 10},
      {"[1,\n2,\n]", msg::kTrailingComma, 3, 1},
      {"{\n  \"a\": tru\n}", msg::kExpectedIdent, 2, 11},
      {"{} x", msg::kTrailingCharacters, 1, 4},
      {"1 2", msg::kTrailingCharacters, 1, 3},
      {"[] \f", msg::kTrailingCharacters, 1, 4},
};

TEST(JsonReader, SyntaxErrorsCarryMessageLineAndColumn) {
  // The checks do not stop the loop, so one run shows each row that is off, and the streamed text
  // tells which row it was.
  for (const auto& c : kSyntaxCases) {
    Error e = skip_document(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
  }
}

TEST(JsonReader, AcceptsStrictJsonEdgeCases) {
  // Skipping checks grammar and not range, so an integer far too big for 64 bits passes. The byte
  // 0x7f is no control character to JSON and may stand unescaped.
  const std::vector<std::string> accepted = {
      "-0", "0", "0.5e-3", "1E+9", "-12.25E05", "123456789012345678901234567890",
      R"("\ud83d\ude00")", R"("\u0000\/\b\f\n\r\t\"\\")", "\"\x7f\xc3\xa9\"",
      " {\"a\" : [ true , false , null , {} , [] ] } \r\n\t",
      R"({"a":1,"a":2})",  // duplicates are the caller's business
      "\"" + std::string(100, 'x') + "\\n" + std::string(37, 'y') + "\"",
  };
  for (const auto& text : accepted) {
    Reader r(text);
    EXPECT_TRUE(r.skip_value() && r.finish()) << text << ": " << r.error_message();
  }
}

TEST(JsonReader, DepthIsBoundedWithoutRecursion) {
  // At the limit is fine; one more level is refused where it opens.
  Reader at_limit("[[[1]]]", Options{.max_depth = 3});
  // Three open brackets use up the limit of three exactly, and the number inside them opens no
  // level.
  EXPECT_TRUE(at_limit.skip_value());
  // The list, the object and the list under "a" are levels 1 to 3. The next bracket would be level
  // 4 and is the eighth byte, hence column 8.
  Error e = skip_document(R"([{"a":[[1]]}])", Options{.max_depth = 3});
  EXPECT_EQ(e.message, msg::kRecursionLimitExceeded);
  EXPECT_EQ(e.column, 8u);

  // Far deeper than any stack could hold by recursion.
  std::string deep(1'000'000, '[');
  // With default options the limit is 512, so the 513th bracket is the one refused.
  e = skip_document(deep);
  EXPECT_EQ(e.message, msg::kRecursionLimitExceeded);
  EXPECT_EQ(e.column, 513u);
  // The other side of the same boundary: exactly 512 levels must pass. Changing the default limit
  // means changing both this and the column above.
  std::string balanced = std::string(512, '[') + std::string(512, ']');
  Reader ok(balanced);
  EXPECT_TRUE(ok.skip_value() && ok.finish());

  // Levels opened by the caller count too.
  Reader mixed(R"({"a":[[1]]})", Options{.max_depth = 2});
  std::string_view key;
  // begin_object takes level 1 and the first bracket level 2, so the second bracket, at column 7,
  // goes over the limit of 2.
  ASSERT_TRUE(mixed.begin_object() && mixed.next_member(key));
  EXPECT_FALSE(mixed.skip_value());
  EXPECT_EQ(mixed.error().message, msg::kRecursionLimitExceeded);
  EXPECT_EQ(mixed.error().column, 7u);
}

// The skip for ignored values checks the same grammar with the same messages
// and positions, but counts no level and lets surrogate escapes stand alone.
TEST(JsonReader, SyntaxSkipChecksGrammarButNotDepthOrSurrogatePairs) {
  for (const auto& c : kSyntaxCases) {
    Reader r(c.text);
    const bool ok = r.skip_syntax() && r.finish();
    // Rows with these two messages are broken only in their surrogates, so with that check gone
    // the whole document must pass, finish included.
    if (c.message == msg::kInvalidUnicodeCodePoint || c.message == msg::kLoneLeadingSurrogate) {
      EXPECT_TRUE(ok) << c.text << ": " << r.error_message();
      continue;
    }
    // Fatal, because the error read below means nothing if the reader did not fail.
    ASSERT_FALSE(ok) << c.text;
    Error e = r.error();
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
  }

  // Deeper than any limit, objects and arrays alike; the depth it leaves is
  // the depth it found.
  std::string deep;
  // Even steps open an object with a key, odd steps a list, so the two kinds alternate all the way
  // down.
  for (int i = 0; i < 200'000; ++i) deep += i % 2 ? "[" : R"({"a":)";
  deep += R"("\uDC00")";
  // Counts from 199999 down to 0 and picks the closer by the same parity, so the brackets mirror
  // the ones opened above.
  for (int i = 200'000; i-- > 0;) deep += i % 2 ? "]" : "}";
  const std::string member = R"({"x":)" + deep + "}";
  // The limit of 1 is already used up by begin_object, so a skip that counted even one level would
  // fail here.
  Reader limited(member, Options{.max_depth = 1});
  std::string_view key;
  ASSERT_TRUE(limited.begin_object() && limited.next_member(key));
  EXPECT_TRUE(limited.skip_syntax()) << limited.error_message();
  EXPECT_EQ(limited.depth(), 1u);
  // False means here that the object has ended, which also closes it; finish then confirms that
  // there was no failure.
  EXPECT_FALSE(limited.next_member(key));
  EXPECT_TRUE(limited.finish()) << limited.error_message();

  // A closing bracket of the wrong kind, found far below the first levels.
  const std::string crossed = std::string(5000, '[') + "{}}";
  Reader wrong(crossed);
  EXPECT_FALSE(wrong.skip_syntax());
  EXPECT_EQ(wrong.error().message, msg::kExpectedListCommaOrEnd);
  EXPECT_EQ(wrong.error().column, 5003u);
  std::string unclosed;
  for (int i = 0; i < 5000; ++i) unclosed += R"({"a":)";
  Reader eof(unclosed);
  // The text stops right after a colon, so a value is missing, and the column is one past the end.
  EXPECT_FALSE(eof.skip_syntax());
  EXPECT_EQ(eof.error().message, msg::kEofValue);
  EXPECT_EQ(eof.error().column, unclosed.size() + 1);
}

TEST(JsonReader, WalksObjectsAndArrays) {
  Reader r(R"( { "b" : 1 , "a\u0062" : [ "x" , "y\"z" ] , "c" : {} } tail)");
  std::string_view key;
  std::vector<std::string> seen;
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.depth(), 1u);
  while (r.next_member(key)) {
    // The key is overwritten by each next_member call, so the list keeps a copy.
    seen.emplace_back(key);
    // The key is spelled with an escape in the text and arrives decoded.
    if (key == "ab") {
      ASSERT_TRUE(r.begin_array());
      while (r.next_element()) {
        std::string s;
        ASSERT_TRUE(r.read_string(s));
        seen.push_back(s);
      }
    } else if (key == "c") {
      ASSERT_TRUE(r.begin_object());
      // next_member returns false both at the end of an object and on failure; failed() tells the
      // two apart.
      EXPECT_FALSE(r.next_member(key));
      EXPECT_FALSE(r.failed());
    } else {
      uint64_t n = 0;
      ASSERT_TRUE(r.read_u64(n));
      EXPECT_EQ(n, 1u);
    }
  }
  EXPECT_FALSE(r.failed()) << r.error_message();
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "ab", "x", "y\"z", "c"}));
  // Nothing after the value was looked at until asked.
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error().message, msg::kTrailingCharacters);
}

TEST(JsonReader, TypedReads) {
  {
    Reader r(R"(["plain", "esc\u00e9\ud83d\ude00", "\t"])");
    std::string_view view, raw;
    bool escaped = true;
    ASSERT_TRUE(r.begin_array() && r.next_element() && r.read_string_view(view));
    EXPECT_EQ(view, "plain");
    // The offset 2 steps over the opening bracket and the quote.
    EXPECT_EQ(view.data(), r.text().data() + 2);  // no copy without escapes
    ASSERT_TRUE(r.next_element() && r.read_string_view(view));
    // The surrogate pair becomes one character of four UTF-8 bytes, not two of three.
    EXPECT_EQ(view, "esc\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_TRUE(r.next_element() && r.read_string_raw(raw, escaped));
    EXPECT_TRUE(escaped);
    // The raw form is what stands between the quotes, still a backslash and a t.
    EXPECT_EQ(raw, "\\t");
    std::string decoded = "x";
    // Decoding into a string appends, so the "x" already there must survive.
    Reader::decode_string(raw, decoded);
    EXPECT_EQ(decoded, "x\t");
  }
  {
    Reader r("[true, false, null, -1.5e3, null, 7]");
    bool b = false;
    std::string_view number;
    ASSERT_TRUE(r.begin_array() && r.next_element() && r.read_bool(b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(r.next_element() && r.read_bool(b));
    EXPECT_FALSE(b);
    ASSERT_TRUE(r.next_element() && r.read_null());
    ASSERT_TRUE(r.next_element() && r.read_number(number));
    // read_number hands back the spelling, with no conversion and so no loss.
    EXPECT_EQ(number, "-1.5e3");
    ASSERT_TRUE(r.next_element());
    EXPECT_TRUE(r.consume_null());
    ASSERT_TRUE(r.next_element());
    // On another value consume_null returns false without failing and without moving, so peek and
    // the skip below still find the 7.
    EXPECT_FALSE(r.consume_null());
    Type t;
    ASSERT_TRUE(r.peek(t));
    EXPECT_EQ(t, Type::kNumber);
    std::string_view raw;
    ASSERT_TRUE(r.skip_value(&raw));
    EXPECT_EQ(raw, "7");
    EXPECT_FALSE(r.next_element());
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonReader, DecodesEscapesAtEveryOffset) {
  // Escapes before, across and after 16-byte blocks, in strings of every
  // length around them.
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after : {0, 1, 15, 16, 17, 33}) {
      std::string json = "\"";
      json.append(before, 'a').append(R"(\n\u00e9\"\ud83d\ude00)").append(after, 'b').append("\"");
      std::string want(before, 'a');
      want.append("\n\xc3\xa9\"\xf0\x9f\x98\x80").append(after, 'b');
      Reader r(json);
      // read_string replaces what the string held, so the old text must be gone, unlike with
      // decode_string.
      std::string got = "kept:";
      std::string_view view;
      ASSERT_TRUE(r.read_string(got)) << json;
      EXPECT_EQ(got, want) << json;
      Reader v(json);
      ASSERT_TRUE(v.read_string_view(view));
      EXPECT_EQ(view, want);
      // Into room of exactly the raw length: a store past it is an
      // overflow that the sanitizers see.
      Reader w(json);
      std::string_view raw;
      bool escaped = false;
      ASSERT_TRUE(w.read_string_raw(raw, escaped));
      // Decoding never needs more room than the raw text: the escapes here take 22 bytes raw and 8
      // decoded.
      auto room = std::make_unique<char[]>(raw.size());
      EXPECT_EQ(std::string_view(room.get(), Reader::decode_string(raw, room.get())), want);
    }
  }
}

// A document whose first value has the wrong type or range. All are single lines, so the column
// alone gives the place.
struct TypeCase {
  std::string text;
  std::string message;
  size_t column;
};

TEST(JsonReader, IntegersAndInvalidTypes) {
  // The first value is 2^64, one more than fits. Type and range errors point at the start of the
  // value, after any whitespace, so " -1" gives column 2.
  const std::vector<TypeCase> cases = {
      {"18446744073709551616", "number out of range", 1},
      {" -1", "invalid type: integer `-1`, expected u64", 2},
      {"-0", "invalid type: integer `-0`, expected u64", 1},
      {"1.5", "invalid type: floating point `1.5`, expected u64", 1},
      {"1e2", "invalid type: floating point `1e2`, expected u64", 1},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected u64)", 1},
      {"true", "invalid type: boolean `true`, expected u64", 1},
      {"null", "invalid type: null, expected u64", 1},
      {"{}", "invalid type: map, expected u64", 1},
      {"[]", "invalid type: sequence, expected u64", 1},
      {"\"abc", "EOF while parsing a string", 5},  // describing finds the real fault
      {"x", "expected value", 1},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    uint64_t n = 0;
    EXPECT_FALSE(r.read_u64(n)) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  Reader max("18446744073709551615");
  uint64_t n = 0;
  ASSERT_TRUE(max.read_u64(n));
  EXPECT_EQ(n, UINT64_MAX);

  // 4294967296 is 2^32, the first value too big for 32 bits. A number beyond 64 bits must give the
  // same message here.
  const std::vector<TypeCase> narrow = {
      {" 4294967296", "number out of range", 2},
      {"18446744073709551616", "number out of range", 1},
      {"-1", "invalid type: integer `-1`, expected u32", 1},
      {"1.0", "invalid type: floating point `1.0`, expected u32", 1},
  };
  for (const auto& c : narrow) {
    Reader r(c.text);
    uint32_t small = 0;
    EXPECT_FALSE(r.read_u32(small)) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  Reader max32(" 4294967295 ");
  uint32_t small = 0;
  ASSERT_TRUE(max32.read_u32(small));
  EXPECT_EQ(small, UINT32_MAX);
  EXPECT_TRUE(max32.finish());

  Reader other("5");
  std::string s;
  // The words after "expected" come from the caller, so it can name its own type.
  EXPECT_FALSE(other.read_string(s, "a string"));
  EXPECT_EQ(other.error().message, "invalid type: integer `5`, expected a string");
  Reader obj("[]");
  EXPECT_FALSE(obj.begin_object("struct WorkspaceMetadata"));
  EXPECT_EQ(obj.error().message, "invalid type: sequence, expected struct WorkspaceMetadata");
}

TEST(JsonReader, QuietReaderKeepsFixedPrefixes) {
  // With descriptions off the message is the bare fixed text, with no value or expected type, but
  // the position is still recorded.
  Reader r("\"abc\"", Options{.describe_errors = false});
  bool b;
  EXPECT_FALSE(r.read_bool(b));
  EXPECT_EQ(r.error_message(), msg::kInvalidType);
  EXPECT_EQ(r.error().column, 1u);
}

TEST(JsonReader, ErrorsRecordedByTheCaller) {
  Reader r(R"({"a": 1})");
  std::string_view key;
  ASSERT_TRUE(r.begin_object() && r.next_member(key));
  // Static storage, since the reader keeps only a reference to this text.
  static constexpr std::string_view kFixed = "a fixed message";
  EXPECT_FALSE(r.error_fixed(kFixed));
  EXPECT_EQ(r.error_message().data(), kFixed.data());  // kept by reference, not copied
  // next_member stops right after the colon, at the blank in column 6, so a caller's error is
  // placed there.
  EXPECT_EQ(r.error().column, 6u);
  EXPECT_FALSE(r.error("later"));  // the first failure is kept
  EXPECT_EQ(r.error().message, kFixed);

  Reader at(R"({"a": 1})");
  // error_at takes an offset from 0, while the reported column counts from 1.
  EXPECT_FALSE(at.error_at(4, "at four"));
  EXPECT_EQ(at.error().message, "at four");
  EXPECT_EQ(at.error().column, 5u);
}

TEST(JsonReader, FailureIsSticky) {
  Reader r("[1,,2]");
  EXPECT_TRUE(r.begin_array());
  uint64_t n;
  EXPECT_TRUE(r.next_element() && r.read_u64(n));
  // next_element passes the first comma and returns true; the missing value is found only by the
  // read that follows, at column 4.
  EXPECT_TRUE(r.next_element());
  EXPECT_FALSE(r.read_u64(n));
  EXPECT_EQ(r.error().message, msg::kExpectedValue);
  // After the failure each call returns false, and the column stays that of the first fault.
  EXPECT_FALSE(r.next_element());
  EXPECT_FALSE(r.skip_value());
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error().column, 4u);
}

}  // namespace
}  // namespace velmoor::json
