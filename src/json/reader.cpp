/*
 * Reads JSON by pull: a cursor moves over borrowed text while callers ask for the member, element
 * or value they expect next. Strings are checked by a scan and decoded afterwards, so the decoder
 * relies on what the scan has refused. The first failure is kept with its offset, and later reads
 * return false. The container steps also return false at a closing bracket, so a loop over them
 * must be followed by a test of failed(). One first_ flag and one depth_ count serve all open
 * containers, which is why closing one clears first_ for the container around it.
 */
#include "json/reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/escape.h"
#include "json/string_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoor::json {
namespace {

constexpr bool is_whitespace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// The string scan tests for the -1; hex4 does not.
constexpr int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of `cp` at `d`; returns its length.
size_t put_utf8(char* d, uint32_t cp) noexcept {
  if (cp < 0x80) {
    d[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    d[0] = static_cast<char>(0xC0 | (cp >> 6));
    d[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC gives 0xE2 0x82 0xAC here.
  if (cp < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (cp >> 12));
    d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | (cp >> 18));
  d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// All four bytes must already be known to be hex digits: a -1 from hex_value would wrap to a huge
// unsigned number. "00e9" gives 0xE9.
uint32_t hex4(const char* p) noexcept {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n * 16 + static_cast<uint32_t>(hex_value(static_cast<unsigned char>(p[i])));
  return n;
}

}  // namespace

// Only pointers into the text are kept, so it must outlive the reader. The depth is capped at
// kMaxDepthLimit whatever the caller asks for; a counted skip then stays within the in-place words
// of LevelKinds.
Reader::Reader(std::string_view text, Options options) noexcept
    : start_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      max_depth_(std::min(options.max_depth, kMaxDepthLimit)),
      describe_errors_(options.describe_errors) {}

// ------------------------------------------------------------------ errors

bool Reader::fail_fixed(const char* at, std::string_view message) noexcept {
  // The first failure wins, so callers that fail again while unwinding cannot replace its message
  // or position.
  if (failed_) return false;
  failed_ = true;
  failure_message_ = message;
  failure_offset_ = static_cast<size_t>(at - start_);
  return false;
}

bool Reader::fail_text(const char* at, std::string text) {
  if (failed_) return false;
  failed_ = true;
  // The text is moved into the reader first and the message is then set from the member, not from
  // the parameter, which has been emptied and is gone on return.
  failure_text_ = std::move(text);
  failure_message_ = failure_text_;
  failure_offset_ = static_cast<size_t>(at - start_);
  return false;
}

bool Reader::error(std::string message) { return fail_text(p_, std::move(message)); }

bool Reader::error_at(size_t offset, std::string message) {
  // An offset beyond the text is cut to its length, which keeps the position inside the text when
  // error() counts lines up to it.
  return fail_text(start_ + std::min(offset, static_cast<size_t>(end_ - start_)), std::move(message));
}

bool Reader::error_fixed(std::string_view message) noexcept { return fail_fixed(p_, message); }

Error Reader::error() const {
  Error e;
  e.message = std::string(failure_message_);
  e.offset = failure_offset_;
  std::string_view before(start_, failure_offset_);
  e.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  e.column = failure_offset_ - line_start + 1;
  return e;
}

std::string_view Reader::error_message() const noexcept { return failed_ ? failure_message_ : std::string_view(); }

bool Reader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  // Taken before the value is described, since describing a scalar moves the cursor past it.
  const char* at = p_;
  // A quiet reader stops here even if the value is malformed. A describing one goes on, and a
  // malformed value then fails with its own syntax error, which stands in place of "invalid type".
  if (!describe_errors_) return fail_fixed(at, msg::kInvalidType);
  std::string found = describe_value();
  if (failed_) return false;
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  return fail_text(at, std::move(text));
}

// Describes the value at the cursor for "invalid type"; consumes scalars.
std::string Reader::describe_value() {
  // An empty result comes with a failed reader, so the caller must test failed_ before using it.
  if (p_ == end_) {
    fail_fixed(p_, msg::kEofValue);
    return {};
  }
  const char* s = p_;
  switch (*p_) {
    case '{': return "map";
    case '[': return "sequence";
    case 'n': return scan_literal("null") ? "null" : std::string();
    case 't': return scan_literal("true") ? "boolean `true`" : std::string();
    case 'f': return scan_literal("false") ? "boolean `false`" : std::string();
    case '"': {
      const char* content_end;
      bool escaped = false;
      if (!scan_string(content_end, escaped)) return {};
      std::string decoded;
      decode_string({s + 1, static_cast<size_t>(content_end - s - 1)}, decoded);
      return "string " + quoted(decoded, Quoting::kMessage);
    }
    default:
      if (*p_ == '-' || is_digit(static_cast<unsigned char>(*p_))) {
        bool integer = false, negative = false;
        if (!scan_number(integer, negative)) return {};
        // Numbers are reported as they are spelled: 1e2 becomes "floating point `1e2`".
        std::string text(s, p_);
        return (integer ? "integer `" : "floating point `") + text + "`";
      }
      fail_fixed(p_, msg::kExpectedValue);
      return {};
  }
}

// ------------------------------------------------------------------ layout

void Reader::skip_whitespace_run() noexcept {
  while (p_ < end_ && is_whitespace(static_cast<unsigned char>(*p_))) ++p_;
}

bool Reader::at_end() noexcept {
  // This looks at the cursor alone. A literal cut short also leaves the cursor at the end, so
  // success is for finish() to judge.
  skip_whitespace();
  return p_ == end_;
}

bool Reader::finish() {
  // Meant as the last call of a parse: after reading the 1 of `1 2`, it fails at offset 2.
  if (failed_) return false;
  skip_whitespace();
  return p_ == end_ || fail_fixed(p_, msg::kTrailingCharacters);
}

// The first byte alone decides, and only whitespace is consumed: `tru` peeks as a boolean and
// fails once it is read.
bool Reader::peek(Type& type) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  switch (*p_) {
    case '{': type = Type::kObject; return true;
    case '[': type = Type::kArray; return true;
    case '"': type = Type::kString; return true;
    case 't':
    case 'f': type = Type::kBool; return true;
    case 'n': type = Type::kNull; return true;
    default:
      if (*p_ == '-' || is_digit(static_cast<unsigned char>(*p_))) {
        type = Type::kNumber;
        return true;
      }
      return fail_fixed(p_, msg::kExpectedValue);
  }
}

// False is no failure in itself: the cursor then stands on the value, ready for the read that
// follows.
bool Reader::consume_null() noexcept {
  if (failed_) return false;
  skip_whitespace();
  // The length test keeps the compare inside the text. What follows the word is not looked at:
  // `nullx` is taken as null, and the x fails at the next step, where a comma or a closing bracket
  // is due.
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ scanning

bool Reader::open_level(const char* at) {
  // Tested before the count is raised, so a refused bracket leaves depth_ as it was.
  if (depth_ >= max_depth_) return fail_fixed(at, msg::kRecursionLimitExceeded);
  ++depth_;
  first_ = true;
  return true;
}

// The cursor stands on an opening quote. Checks the string through its
// closing quote, which it consumes; `content_end` points at that quote. Most
// strings hold no escape: that case stays small enough to inline.
// Unless `pair_surrogates` is false, a \u escape of a surrogate must be half
// of a well-formed pair.
[[gnu::always_inline]] inline bool Reader::scan_string(const char*& content_end, bool& escaped,
                                                       bool pair_surrogates) {
  const char* p = find_string_stop<true>(p_ + 1, end_);
  if (p != end_ && *p == '"') [[likely]] {
    content_end = p;
    p_ = p + 1;
    escaped = false;
    return true;
  }
  // The cursor still stands on the opening quote, but p is handed on, so the bytes already passed
  // are not scanned again.
  return scan_string_rest(p, content_end, escaped, pair_surrogates);
}

// The rest of a string from its first byte that needs attention.
bool Reader::scan_string_rest(const char* p, const char*& content_end, bool& escaped,
                              bool pair_surrogates) {
  escaped = false;
  for (;;) {
    p = find_string_stop<true>(p, end_);
    if (p == end_) {
      p_ = p;
      return fail_fixed(p, msg::kEofString);
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      content_end = p;
      p_ = p + 1;
      return true;
    }
    // The quote is handled above, so a stop that is not a backslash is reported as a control
    // character.
    if (c != '\\') return fail_fixed(p, msg::kControlCharacter);
    escaped = true;
    ++p;
    if (p == end_) return fail_fixed(p, msg::kEofString);
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        continue;
      case 'u':
        break;
      default:
        return fail_fixed(p, msg::kInvalidEscape);
    }
    // \uXXXX, and for a leading surrogate the \uXXXX of its trailing half.
    auto read_hex = [&](uint32_t& n) {
      ++p;  // the 'u'
      for (int i = 0; i < 4; ++i) {
        // The end is tested for each digit, so a text cut off inside an escape reports an
        // unfinished string and not a bad escape.
        if (p + i == end_) return fail_fixed(p + i, msg::kEofString);
        unsigned char h = static_cast<unsigned char>(p[i]);
        if (hex_value(h) < 0) {
          return fail_fixed(p + i, h == '"' ? msg::kUnexpectedEndOfHexEscape : msg::kInvalidEscape);
        }
      }
      n = hex4(p);
      p += 4;
      return true;
    };
    // p is on the 'u', so this is the backslash; surrogate failures are reported there, not where
    // the scan has got to.
    const char* escape_start = p - 1;
    uint32_t n;
    if (!read_hex(n)) return false;
    // Without pairing, any four hex digits pass. Such a string must not be decoded, because
    // decode_string takes the trailing half of a pair as given.
    if (!pair_surrogates) continue;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_fixed(escape_start, msg::kInvalidUnicodeCodePoint);
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') {
        // If the text ends where the second half could still have followed, even just after its
        // backslash, the string is unfinished and the surrogate is not blamed.
        if (p == end_ || (p + 1 == end_ && *p == '\\')) return fail_fixed(end_, msg::kEofString);
        return fail_fixed(escape_start, msg::kLoneLeadingSurrogate);
      }
      ++p;  // the backslash; read_hex steps over the 'u'
      uint32_t low;
      if (!read_hex(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_fixed(escape_start, msg::kLoneLeadingSurrogate);
    }
  }
}

// The cursor stands on '-' or a digit. Consumes a number by the JSON grammar.
bool Reader::scan_number(bool& integer, bool& negative) {
  // The cursor moves only when the whole number is accepted. On failure it stays at the number's
  // start, while the recorded offset points at the byte that broke the grammar.
  const char* p = p_;
  negative = false;
  integer = true;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (p == end_) return fail_fixed(p, msg::kInvalidNumber);
  if (*p == '0') {
    ++p;
    // `01` fails at its second digit; without this test the 0 would pass as a number of its own.
    if (p < end_ && is_digit(static_cast<unsigned char>(*p))) return fail_fixed(p, msg::kInvalidNumber);
  } else if (is_digit(static_cast<unsigned char>(*p))) {
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) ++p;
  } else {
    return fail_fixed(p, msg::kInvalidNumber);
  }
  if (p < end_ && *p == '.') {
    // Integers are told by spelling, not by value: 1.0 and 1e2 do not count as integers.
    integer = false;
    ++p;
    if (p == end_ || !is_digit(static_cast<unsigned char>(*p))) return fail_fixed(p, msg::kInvalidNumber);
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(static_cast<unsigned char>(*p))) return fail_fixed(p, msg::kInvalidNumber);
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) ++p;
  }
  // The number ends at the first byte that cannot continue it. `12x` passes as 12, and the x is
  // left for the next call.
  p_ = p;
  return true;
}

bool Reader::scan_literal(std::string_view word) {
  // The cursor moves byte by byte, so the failure lands on the first wrong one: offset 3 for
  // `trux`. Bytes after the word are not checked.
  for (char c : word) {
    if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
    if (*p_ != c) return fail_fixed(p_, msg::kExpectedIdent);
    ++p_;
  }
  return true;
}

// ------------------------------------------------------------------ containers

bool Reader::begin_object(std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ != '{') return invalid_type(expected);
  // The level is opened while the cursor is still on the brace, so a depth failure points at it.
  // After success the caller has to call next_member until it returns false, which consumes the
  // closing brace and gives the level back.
  if (!open_level(p_)) return false;
  ++p_;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ != '[') return invalid_type(expected);
  if (!open_level(p_)) return false;
  ++p_;
  return true;
}

// True leaves the cursor behind the colon, and one value must be read or skipped before the next
// call. False means either the closing brace, now consumed, or a failure.
bool Reader::next_member(std::string_view& key) {
  if (failed_) return false;
  // Compact output puts `,"` between members and `:` right after the key;
  // everything else takes the general path below.
  if (!first_ && end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
    // Only the comma is passed, so both paths reach the scan below with the cursor on the key's
    // opening quote.
    ++p_;
  } else {
    skip_whitespace();
    if (p_ == end_) return fail_fixed(p_, msg::kEofObject);
    if (*p_ == '}') {
      ++p_;
      --depth_;
      // The object just closed is an item of the container around it, whose next item therefore
      // needs a comma.
      first_ = false;
      return false;
    }
    if (!first_) {
      if (*p_ != ',') return fail_fixed(p_, msg::kExpectedObjectCommaOrEnd);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
      // `{"a":1,}` fails here, at the brace.
      if (*p_ == '}') return fail_fixed(p_, msg::kTrailingComma);
    }
    first_ = false;
    if (*p_ != '"') return fail_fixed(p_, msg::kKeyMustBeAString);
  }
  const char* content = p_ + 1;
  const char* content_end;
  bool escaped = false;
  if (!scan_string(content_end, escaped)) return false;
  key = std::string_view(content, static_cast<size_t>(content_end - content));
  if (escaped) [[unlikely]] {
    scratch_.clear();
    decode_string(key, scratch_);
    // An escaped key lives in scratch_ and lasts only until the next escaped key or the next
    // escaped string from read_string_view. Other keys point into the text. Compare or copy a key
    // before reading its value.
    key = scratch_;
  }
  if (p_ != end_ && *p_ == ':') [[likely]] {
    ++p_;
    return true;
  }
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofObject);
  if (*p_ != ':') return fail_fixed(p_, msg::kExpectedColon);
  ++p_;
  return true;
}

// True leaves the cursor on the element, not yet looked at unless it follows a comma: for `[,`
// this returns true, and reading the value fails.
bool Reader::next_element() {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofList);
  if (*p_ == ']') {
    ++p_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') return fail_fixed(p_, msg::kExpectedListCommaOrEnd);
  ++p_;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ == ']') return fail_fixed(p_, msg::kTrailingComma);
  return true;
}

// ------------------------------------------------------------------ values

bool Reader::read_string_raw(std::string_view& raw, bool& escaped, std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ != '"') return invalid_type(expected);
  const char* content = p_ + 1;
  const char* content_end;
  if (!scan_string(content_end, escaped)) return false;
  // Without its quotes, checked but with its escapes still in place: `"a\n"` gives the three bytes
  // a, backslash, n, and sets escaped.
  raw = std::string_view(content, static_cast<size_t>(content_end - content));
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view raw;
  bool escaped = false;
  if (!read_string_raw(raw, escaped, expected)) return false;
  if (escaped) {
    // decode_string appends, so the old contents have to go first. A failed read returns above and
    // leaves them alone.
    out.clear();
    decode_string(raw, out);
  } else {
    out.assign(raw);
  }
  return true;
}

// The result points into the text, or into scratch_ if there were escapes. In that case it
// overwrites an escaped key from next_member, and the next escaped key or string read this way
// overwrites it in turn.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  std::string_view raw;
  bool escaped = false;
  if (!read_string_raw(raw, escaped, expected)) return false;
  if (escaped) {
    scratch_.clear();
    decode_string(raw, scratch_);
    out = scratch_;
  } else {
    out = raw;
  }
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  // The first letter settles the type, so `trux` is a syntax error and not an "invalid type". The
  // output is written only once the whole word has matched.
  if (*p_ == 't') {
    if (!scan_literal("true")) return false;
    out = true;
    return true;
  }
  if (*p_ == 'f') {
    if (!scan_literal("false")) return false;
    out = false;
    return true;
  }
  return invalid_type(expected);
}

bool Reader::read_null(std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ == 'n') return scan_literal("null");
  return invalid_type(expected);
}

bool Reader::read_number(std::string_view& text, std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  if (*p_ != '-' && !is_digit(static_cast<unsigned char>(*p_))) return invalid_type(expected);
  const char* s = p_;
  bool integer = false, negative = false;
  if (!scan_number(integer, negative)) return false;
  // The source spelling, not a converted value, so no digits are lost; it points into the text.
  text = std::string_view(s, static_cast<size_t>(p_ - s));
  return true;
}

bool Reader::read_u64(uint64_t& out, std::string_view expected) {
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
  const char* s = p_;
  // Digits are converted as they are passed; anything but a plain integer
  // goes back through the full number grammar for its verdict.
  const char* p = s;
  uint64_t n = 0;
  // The loop stops after 19 digits, because the largest such number, 9999999999999999999, is still
  // below 2^64 and n cannot overflow.
  if (*p >= '1' && *p <= '9') {
    while (p < end_ && is_digit(static_cast<unsigned char>(*p)) && p - s < 19) n = n * 10 + static_cast<uint64_t>(*p++ - '0');
  } else if (*p == '0') {
    ++p;
  }
  // Taken if a digit was passed and the next byte cannot continue the number: `12,` gives 12.
  // `01`, `1.5`, `1e2` and a twentieth digit fall through, as do a minus sign and non-numbers, for
  // which p has not moved.
  if (p > s && (p == end_ || !(is_digit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E'))) {
    p_ = p;
    out = n;
    return true;
  }
  if (*p_ != '-' && !is_digit(static_cast<unsigned char>(*p_))) return invalid_type(expected);
  bool integer = false, negative = false;
  if (!scan_number(integer, negative)) return false;
  if (negative || !integer) {
    // The cursor goes back to the number so that invalid_type can describe it: `-5` is reported as
    // an integer. `-0` is refused too, by its sign.
    p_ = s;
    return invalid_type(expected);
  }
  // Twenty digits or more: only some twenty-digit numbers fit.
  if (p_ - s > 20 || (p_ - s == 20 && std::string_view(s, 20) > "18446744073709551615")) {
    // Leading zeros have been refused, so the length tells the size, and at equal length comparing
    // the strings compares the numbers. The failure points at the first digit.
    return fail_fixed(s, msg::kNumberOutOfRange);
  }
  // Only twenty-digit numbers up to 18446744073709551615 get this far, so the sum cannot overflow.
  n = 0;
  for (const char* d = s; d < p_; ++d) n = n * 10 + static_cast<uint64_t>(*d - '0');
  out = n;
  return true;
}

// read_u64 has just passed the number's digits, and nothing else.
bool Reader::out_of_u32_range() noexcept {
  // Walks back from the cursor to the first digit so that the failure points there. In
  // `[4294967296]` it goes from offset 11 to offset 1. The start_ test stops it when the number
  // opens the text.
  const char* s = p_;
  while (s > start_ && is_digit(static_cast<unsigned char>(s[-1]))) --s;
  return fail_fixed(s, msg::kNumberOutOfRange);
}

bool Reader::skip_value(std::string_view* raw) {
  if (failed_) return false;
  skip_whitespace();
  const char* s = p_;
  if (!skip_any<true>()) return false;
  // Covers the value from its first byte to its last, without whitespace around it: from the
  // member value in `{"a": [1, 2] }` it is `[1, 2]`. It is a view of the text and is not set on
  // failure.
  if (raw != nullptr) *raw = std::string_view(s, static_cast<size_t>(p_ - s));
  return true;
}

bool Reader::skip_syntax() {
  if (failed_) return false;
  skip_whitespace();
  // Nesting beyond max_depth_ and unpaired surrogates pass here, unlike in skip_value.
  return skip_any<false>();
}

namespace {

// The kind of each container open inside one skipped value, a bit per level:
// the first kMaxDepthLimit levels in place, deeper ones (only an uncounted
// skip gets there) in memory that grows with them.
class LevelKinds {
 public:
  void push(bool object) {
    const size_t i = size_++;
    if (i / 64 >= std::size(near_)) {
      const size_t word = i / 64 - std::size(near_);
      // A word is added when the first level that needs it is pushed. Popping does not shrink
      // far_, so going back and forth over a word boundary does not add words again.
      if (word == far_.size()) far_.push_back(0);
    }
    uint64_t& bits = word_of(i);
    const uint64_t bit = uint64_t{1} << (i % 64);
    // The bit is written for arrays as well: near_ starts uninitialised, and a popped level leaves
    // its old bit behind.
    bits = object ? bits | bit : bits & ~bit;
  }
  void pop() noexcept { --size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Must not be called when empty, as size_ - 1 would wrap around.
  bool top_is_object() noexcept { return (word_of(size_ - 1) >> ((size_ - 1) % 64)) & 1; }

 private:
  uint64_t& word_of(size_t i) noexcept {
    return i / 64 < std::size(near_) ? near_[i / 64] : far_[i / 64 - std::size(near_)];
  }

  uint64_t near_[kMaxDepthLimit / 64];
  std::vector<uint64_t> far_;
  size_t size_ = 0;
};

}  // namespace

// Checks one whole value without keeping it. Iterative, so deep input costs
// no stack. Counted, each level opened here counts against the depth limit
// and strings get every check; uncounted, only the syntax is checked.
template <bool kCounted>
bool Reader::skip_any() {
  LevelKinds levels;
  auto open = [&](bool object) {
    if constexpr (kCounted) {
      // depth_ already includes the containers the caller has open, so the limit holds for the
      // whole nesting and not just for the skipped part.
      if (!open_level(p_)) return false;
    }
    levels.push(object);
    ++p_;
    return true;
  };
  auto close = [&] {
    ++p_;
    levels.pop();
    if constexpr (kCounted) --depth_;
  };
  auto string = [&] {
    const char* content_end;
    bool escaped = false;
    // kCounted also decides whether surrogates must pair up. The content is dropped, so a string
    // let through unpaired does not reach the decoder.
    return scan_string(content_end, escaped, kCounted);
  };
  // A key and its colon, the cursor on the opening quote.
  auto key = [&] {
    if (!string()) return false;
    skip_whitespace();
    if (p_ == end_) return fail_fixed(p_, msg::kEofObject);
    if (*p_ != ':') return fail_fixed(p_, msg::kExpectedColon);
    ++p_;
    return true;
  };

  // Each round takes one value, then closes whatever ends after it. For `{"a":[1]}`: the brace and
  // key, the bracket, then 1 is a finished value; `]` and `}` close in the inner loop, the stack
  // is empty and the skip is done.
  for (;;) {
    // A value stands next.
    skip_whitespace();
    if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
    bool value_done = true;
    switch (*p_) {
      case '{':
        if (!open(true)) return false;
        skip_whitespace();
        if (p_ == end_) return fail_fixed(p_, msg::kEofObject);
        // An empty container has to be closed here, since the next round would demand a value. It
        // then counts as a finished value itself.
        if (*p_ == '}') {
          close();
          break;
        }
        if (*p_ != '"') return fail_fixed(p_, msg::kKeyMustBeAString);
        if (!key()) return false;
        value_done = false;
        break;
      case '[':
        if (!open(false)) return false;
        skip_whitespace();
        if (p_ == end_) return fail_fixed(p_, msg::kEofList);
        if (*p_ == ']') {
          close();
          break;
        }
        // The cursor is on the first element, which the next round checks, so `[,` fails there for
        // want of a value.
        value_done = false;
        break;
      case '"':
        if (!string()) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        if (*p_ != '-' && !is_digit(static_cast<unsigned char>(*p_))) return fail_fixed(p_, msg::kExpectedValue);
        bool integer = false, negative = false;
        if (!scan_number(integer, negative)) return false;
        break;
      }
    }
    if (!value_done) continue;
    // After a value: close containers until one has another member.
    for (;;) {
      if (levels.empty()) {
        // Opening a counted level set first_. Left set after an empty container, it would let the
        // caller's next member follow without a comma, as in `{"a":{} "b":1}`.
        first_ = false;
        return true;
      }
      skip_whitespace();
      const bool object = levels.top_is_object();
      if (p_ == end_) return fail_fixed(p_, object ? msg::kEofObject : msg::kEofList);
      char c = *p_;
      if (c == (object ? '}' : ']')) {
        // The container just closed is a finished value of the level above, so the same test runs
        // again for that level.
        close();
        continue;
      }
      if (c != ',') {
        return fail_fixed(p_, object ? msg::kExpectedObjectCommaOrEnd : msg::kExpectedListCommaOrEnd);
      }
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail_fixed(p_, msg::kEofValue);
      if (*p_ == (object ? '}' : ']')) return fail_fixed(p_, msg::kTrailingComma);
      if (object) {
        if (*p_ != '"') return fail_fixed(p_, msg::kKeyMustBeAString);
        // The key goes together with its colon, so the next round starts at a value in objects and
        // arrays alike.
        if (!key()) return false;
      }
      break;
    }
  }
}

// ------------------------------------------------------------------ decoding

void Reader::decode_string(std::string_view raw, std::string& out) {
  const size_t base = out.size();
  // Decoding does not lengthen a string, so the raw size is room enough; the second resize cuts
  // off what was not used. A raw `a\n` takes three bytes here and ends up as two.
  out.resize(base + raw.size());
  out.resize(base + decode_string(raw, out.data() + base));
}

size_t Reader::decode_string(std::string_view raw, char* const out) noexcept {
  // Runs are copied 16 bytes at a time, the store running ahead of what is
  // kept; it always stays inside the raw.size() bytes of `out`, since the
  // write position never passes the read position.
  char* d = out;
  // raw must have passed the scan with surrogates paired: the bytes after a backslash are read
  // below without testing for the end.
  const char* s = raw.data();
  const char* const end = s + raw.size();
  while (s < end) {
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
      if (mask != 0) {
        // Bit n of the mask stands for byte n. With a backslash at byte 5 both positions advance
        // by 5, and the bytes stored from there on are overwritten or cut off later. The zero test
        // above matters, as the count is undefined for 0.
        int n = __builtin_ctz(static_cast<unsigned>(mask));
        s += n;
        d += n;
        break;
      }
      s += 16;
      d += 16;
    }
#endif
    while (s < end && *s != '\\') *d++ = *s++;
    // Otherwise the copy stopped on a backslash.
    if (s == end) break;
    ++s;  // the backslash
    char c = *s++;
    switch (c) {
      case 'b': *d++ = '\b'; break;
      case 'f': *d++ = '\f'; break;
      case 'n': *d++ = '\n'; break;
      case 'r': *d++ = '\r'; break;
      case 't': *d++ = '\t'; break;
      case 'u': {
        uint32_t cp = hex4(s);
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = hex4(s + 2);
          s += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Six raw bytes become at most three here, and the twelve of a pair become four, so
        // writing stays behind reading.
        d += put_utf8(d, cp);
        break;
      }
      default: *d++ = c; break;  // '"', '\\', '/'
    }
  }
  return static_cast<size_t>(d - out);
}

}  // namespace velmoor::json
