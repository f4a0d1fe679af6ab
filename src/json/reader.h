// A strict JSON reader (RFC 8259) over text that is already valid UTF-8.
//
// The reader is a cursor: the caller pulls one value at a time in the shape it
// expects, and the reader checks the grammar of exactly what it passes over.
// Nothing after the first complete value is looked at unless the caller asks
// (finish()). Every call returns false on failure; the first failure is kept
// (message and offset) and every later call fails at once, so a caller can
// write `return r.begin_object() && ...;` and report r.error() at the end.
//
// Positions: `line` is 1-based; `column` is the 1-based byte column, within
// its line, of the byte at which the reader stopped (at the end of the input,
// one past the last byte). Line and column are computed only when error() is
// called.
//
// Depth: objects and arrays open at once, the outermost counting as level 1.
// Opening one more than Options::max_depth fails with "recursion limit
// exceeded" (skip_syntax alone is not bounded). No routine here recurses, so
// depth never costs native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoor::json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Error {
  std::string message;
  size_t offset = 0;  // byte offset in the text where the reader stopped
  size_t line = 1;
  size_t column = 1;
};

struct Options {
  // Containers open at once; capped at kMaxDepthLimit.
  unsigned max_depth = 512;
  // When false, messages that would need formatting ("invalid type: ...")
  // are recorded as their fixed prefix only, so that a failed read never
  // allocates. For callers that only need the verdict.
  bool describe_errors = true;
};

inline constexpr unsigned kMaxDepthLimit = 4096;

// The reader's message texts, for callers and tests that compare them.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kInvalidType = "invalid type";
}  // namespace msg

class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {}) noexcept;

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---------------------------------------------------------------- state

  // True once any call has failed.
  bool failed() const noexcept { return failed_; }
  // The first failure's message and position (line and column computed now).
  Error error() const;
  // The first failure's message alone; empty while nothing has failed.
  std::string_view error_message() const noexcept;
  // Byte offset of the cursor in the text.
  size_t offset() const noexcept { return static_cast<size_t>(p_ - start_); }
  // Containers open at the cursor.
  unsigned depth() const noexcept { return depth_; }
  std::string_view text() const noexcept { return {start_, static_cast<size_t>(end_ - start_)}; }
  // Whether failures are described in full (Options::describe_errors).
  bool describes_errors() const noexcept { return describe_errors_; }

  // Records `message` at the cursor (unless a failure is already kept) and
  // returns false.
  bool error(std::string message);
  // Records `message` at byte `offset` (unless a failure is already kept) and
  // returns false.
  bool error_at(size_t offset, std::string message);
  // Records `message`, which must outlive the reader (a constant), at the
  // cursor without copying it, so that failing never allocates; returns
  // false.
  bool error_fixed(std::string_view message) noexcept;

  // ---------------------------------------------------------------- layout

  // Skips space, tab, line feed and carriage return.
  void skip_whitespace() noexcept {
    // Compact output has no whitespace at all: one test, inline.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    skip_whitespace_run();
  }
  // After whitespace: true when the text is used up. Never fails.
  bool at_end() noexcept;
  // Only whitespace may follow the cursor: "trailing characters" otherwise.
  bool finish();

  // After whitespace: the type of the next value, judged by its first byte
  // (the value itself is not checked). "EOF while parsing a value" at the
  // end, "expected value" for a byte that starts no value.
  bool peek(Type& type);
  // After whitespace: consumes `null` and returns true when it stands next;
  // returns false without failing otherwise (a malformed `nul` is left for
  // the next read to report).
  bool consume_null() noexcept;

  // ---------------------------------------------------------------- containers

  // Consumes `{` and opens a level; another value is "invalid type: <found>,
  // expected <expected>".
  bool begin_object(std::string_view expected = "a map");
  // Moves to the next member of the innermost open object: true with `key`
  // set (escapes decoded) and the `:` consumed; false at the closing `}`
  // (consumed, level closed) or on failure (tell them apart by failed()).
  // `key` stays valid until the next next_member() or read_string_view().
  bool next_member(std::string_view& key);
  // Consumes `[` and opens a level; another value is "invalid type".
  bool begin_array(std::string_view expected = "a sequence");
  // Moves to the next element of the innermost open array: true when an
  // element stands at the cursor; false at the closing `]` (consumed, level
  // closed) or on failure (tell them apart by failed()).
  bool next_element();

  // ---------------------------------------------------------------- values

  // A string, decoded into `out` (replacing its content).
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A string as a view: into the text when it holds no escape, otherwise
  // decoded into storage of the reader that stays valid until the next
  // read_string_view() or next_member().
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  // A string checked but not decoded: `raw` is the text between the quotes,
  // `escaped` tells whether it holds a backslash (decode with decode_string).
  bool read_string_raw(std::string_view& raw, bool& escaped,
                       std::string_view expected = "a string");
  // `true` or `false`.
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // `null`; another value is "invalid type".
  bool read_null(std::string_view expected = "unit");
  // A number with its grammar checked; `text` is exactly as written.
  bool read_number(std::string_view& text, std::string_view expected = "a number");
  // A non-negative integer without fraction or exponent that fits 64 bits:
  // "number out of range" when larger; a negative number, minus zero or one
  // with fraction or exponent is "invalid type".
  bool read_u64(uint64_t& out, std::string_view expected = "u64");
  // The same within 32 bits: "number out of range" when larger.
  bool read_u32(uint32_t& out, std::string_view expected = "u32") {
    uint64_t n = 0;
    if (!read_u64(n, expected)) return false;
    if (n > UINT32_MAX) [[unlikely]] return out_of_u32_range();
    out = static_cast<uint32_t>(n);
    return true;
  }
  // Any value, checked in full (depth included) but not kept; `raw`, when
  // given, receives its text.
  bool skip_value(std::string_view* raw = nullptr);
  // Any value, checked for its JSON syntax alone, for values the caller
  // ignores outright: it may nest to any depth (its levels are not counted
  // against the limit) and its \u escapes need not pair up as surrogates.
  bool skip_syntax();

  // ---------------------------------------------------------------- messages

  // "invalid type: <found>, expected <expected>", where <found> describes the
  // value at the cursor: `string "abc"`, `integer `5``, `floating point
  // `1.5``, `boolean `true``, `null`, `map`, `sequence`. Recorded at the
  // value's first byte. Always returns false (with the value's own syntax
  // error instead, when describing it finds one).
  bool invalid_type(std::string_view expected);

  // Decodes the raw content of a checked string (from read_string_raw) and
  // appends it to `out`.
  static void decode_string(std::string_view raw, std::string& out);
  // The same into `out`, which must have space for raw.size() bytes (decoded
  // text is never longer than its escaped form); returns the decoded length.
  static size_t decode_string(std::string_view raw, char* out) noexcept;

 private:
  void skip_whitespace_run() noexcept;
  bool out_of_u32_range() noexcept;
  bool fail_fixed(const char* at, std::string_view message) noexcept;
  bool fail_text(const char* at, std::string text);
  bool open_level(const char* at);
  bool scan_string(const char*& content_end, bool& escaped, bool pair_surrogates = true);
  bool scan_string_rest(const char* p, const char*& content_end, bool& escaped,
                        bool pair_surrogates);
  bool scan_number(bool& integer, bool& negative);
  bool scan_literal(std::string_view word);
  template <bool kCounted>
  bool skip_any();
  std::string describe_value();

  const char* start_;
  const char* p_;
  const char* end_;
  unsigned depth_ = 0;
  unsigned max_depth_;
  bool describe_errors_;
  bool failed_ = false;
  // Per open level: is the next member/element the first one?
  bool first_ = false;
  // The first failure: a fixed message, or a formatted one in failure_text_.
  std::string_view failure_message_;
  std::string failure_text_;
  size_t failure_offset_ = 0;
  // Decoded keys and string views that held escapes.
  std::string scratch_;
};

}  // namespace velmoor::json
