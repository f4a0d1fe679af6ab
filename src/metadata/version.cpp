/*
 * Checks and splits up semantic versions, version requirements and platform specifications with
 * small hand-written recursive-descent parsers. A Cursor moves forward over the caller's text, and
 * the parsing functions take it by reference, so one continues where the previous one stopped.
 * They return an empty optional on success or a Fault with the reason. The Fault passes up
 * unchanged to the public functions at the end, where failure() adds the kind of text and the text
 * itself. Versions and requirements are stored as numbers and strings, while a platform
 * specification is only checked and then copied whole.
 */
#include "metadata/version.h"

#include <initializer_list>
#include <limits>

#include "base/format.h"

namespace velmoor {
namespace {

// cfg(...) nests through all/any/not; the text is untrusted, so the
// recursion has a floor well above anything a manifest would write.
constexpr int kMaxCfgDepth = 100;

// Plain range tests accept any char value, while the <cctype> functions are undefined for negative
// ones. '\0' belongs to none of these classes, which is what stops the scanning loops when
// Cursor::peek() reports the end.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) noexcept { return is_digit(c) || is_alpha(c) || c == '-'; }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The texts of a failed parse, "invalid <what> `<text>`: <reason>", each {}
// filled in turn by what the code hands it.
constexpr std::string_view kFailure = "invalid {} `{}`: {}";
constexpr std::string_view kSemanticVersion = "semantic version";
constexpr std::string_view kVersionRequirement = "version requirement";
constexpr std::string_view kPlatformSpecification = "platform specification";

// The parts that reasons name.
constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPreRelease = "pre-release";
constexpr std::string_view kBuildMetadata = "build metadata";
constexpr std::string_view kQuotedChar = "`{}`";
constexpr std::string_view kUnprintableChar = "a non-printable or non-ASCII character";

// Versions and requirements.
constexpr std::string_view kEndExpectingPart = "unexpected end of input, expected the {}";
constexpr std::string_view kCharExpectingPart = "unexpected character {}, expected the {}";
constexpr std::string_view kLeadingZero = "the {} has a leading zero";
constexpr std::string_view kTooLarge = "the {} is too large";
constexpr std::string_view kEmptyIdentifier = "empty identifier in the {}";
constexpr std::string_view kNumericLeadingZero = "numeric identifier with a leading zero in the {}";
constexpr std::string_view kDotAfterMajor = "expected `.` after the major version number";
constexpr std::string_view kDotAfterMinor = "expected `.` after the minor version number";
constexpr std::string_view kCharAfterVersion = "unexpected character {} after the version";
constexpr std::string_view kPartAfterWildcard = "the {} follows a wildcard";
constexpr std::string_view kWildcardAfterWildcard = "expected a wildcard after a wildcard";
constexpr std::string_view kPreReleaseNeedsPatch = "a pre-release needs a full major.minor.patch version";
constexpr std::string_view kTooManyParts = "too many version parts";
constexpr std::string_view kEmptyRequirement = "empty version requirement";
constexpr std::string_view kCharBetweenComparators = "unexpected character {}, expected `,` between comparators";
constexpr std::string_view kComparatorAfterComma = "expected a comparator after `,`";
constexpr std::string_view kLoneStar = "a wildcard `*` must be the only comparator";

// Platform specifications.
constexpr std::string_view kEndInList = "unexpected end of input, expected `)` closing `{}(`";
constexpr std::string_view kCharInList = "unexpected character {} in `{}(...)`, expected `,` or `)`";
constexpr std::string_view kCfgTooDeep = "cfg expression nested too deeply";
constexpr std::string_view kEndExpectingCfgName = "unexpected end of input, expected a cfg name";
constexpr std::string_view kCharExpectingCfgName = "unexpected character {}, expected a cfg name";
constexpr std::string_view kNotTakesOne = "`not(...)` takes exactly one cfg expression";
constexpr std::string_view kStringAfterEquals = "expected a string in double quotes after `{} =`";
constexpr std::string_view kUnterminatedString = "unterminated string in cfg expression";
constexpr std::string_view kCharAfterCfg = "unexpected character {} after the cfg expression";
constexpr std::string_view kEmptyTargetName = "empty target name";
constexpr std::string_view kCharInTargetName = "unexpected character {} in target name";

// A failed parse: its reason, completed by failure() below.
struct Fault {
  std::string reason;
};

// The parts are views, and some point into temporaries such as the result of quote_char(). That
// works because the reason is built as an owned string before the caller's full expression ends.
Fault fault(std::string_view pattern, std::initializer_list<std::string_view> parts = {}) {
  return Fault{format_text(pattern, parts)};
}

// Quotes 0x20 to 0x7E only. The cast matters where char is signed: a byte such as 0xC3 would
// otherwise be negative. A byte of a multi-byte character would mean nothing when quoted alone, so
// it is described instead.
std::string quote_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
    return format_text(kQuotedChar, {std::string_view(&c, 1)});
  }
  return std::string(kUnprintableChar);
}

// Holds a view, not a copy, so the text must outlive the cursor and the slices taken from it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // '\0' stands for the end but may also be a real byte of the text, so code that must tell the
  // two apart asks at_end().
  char peek() const noexcept { return at_end() ? '\0' : text_[pos_]; }
  char peek_at(size_t ahead) const noexcept {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // Does no bounds check. Callers advance only past a character they have just seen, which keeps
  // pos_ within the text, as slice() requires.
  void advance(size_t n = 1) noexcept { pos_ += n; }
  bool eat(char c) noexcept {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() noexcept {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  std::string_view rest() const noexcept { return text_.substr(pos_); }
  size_t pos() const noexcept { return pos_; }
  std::string_view slice(size_t from) const noexcept { return text_.substr(from, pos_ - from); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A numeric part: "0", or digits without a leading zero, within 64 bits.
std::optional<Fault> number(Cursor& c, std::string_view what, uint64_t& out) {
  if (!is_digit(c.peek())) {
    if (c.at_end()) return fault(kEndExpectingPart, {what});
    return fault(kCharExpectingPart, {quote_char(c.peek()), what});
  }
  // A lone "0" passes and "01" does not. The check comes before the loop because the value alone
  // no longer shows the zero.
  if (c.peek() == '0' && is_digit(c.peek_at(1))) return fault(kLeadingZero, {what});
  uint64_t value = 0;
  while (is_digit(c.peek())) {
    uint64_t digit = static_cast<uint64_t>(c.peek() - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; for 6
    // the limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fault(kTooLarge, {what});
    }
    value = value * 10 + digit;
    c.advance();
  }
  // Written only on success, so a failed number leaves the caller's field as it was.
  out = value;
  return std::nullopt;
}

// Dot-separated identifiers after "-" or "+". Numeric pre-release
// identifiers are numbers and so may not start with a zero; build
// identifiers are plain labels and may.
std::optional<Fault> identifiers(Cursor& c, bool pre_release, std::string& out) {
  const std::string_view what = pre_release ? kPreRelease : kBuildMetadata;
  size_t start = c.pos();
  for (;;) {
    size_t id_start = c.pos();
    bool all_digits = true;
    while (is_identifier_char(c.peek())) {
      all_digits = all_digits && is_digit(c.peek());
      c.advance();
    }
    std::string_view id = c.slice(id_start);
    // Catches a missing first identifier ("1.0.0-"), a doubled dot ("a..b") and a trailing dot
    // ("a."), because a dot that was eaten always starts another round.
    if (id.empty()) return fault(kEmptyIdentifier, {what});
    // "-0" and "-01a" pass while "-01" fails: the rule concerns identifiers made of digits alone
    // and longer than one character.
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') return fault(kNumericLeadingZero, {what});
    if (!c.eat('.')) break;
  }
  out.assign(c.slice(start));
  return std::nullopt;
}

// Skips no spaces, so " 1.2.3" fails at the major number. The "-" must be tried before the "+": a
// hyphen is also an identifier character, so in "1.0.0+a-b" it belongs to the build metadata
// "a-b".
std::optional<Fault> semver(Cursor& c, SemVer& out) {
  if (auto f = number(c, kMajor, out.major)) return f;
  if (!c.eat('.')) return fault(kDotAfterMajor);
  if (auto f = number(c, kMinor, out.minor)) return f;
  if (!c.eat('.')) return fault(kDotAfterMinor);
  if (auto f = number(c, kPatch, out.patch)) return f;
  if (c.eat('-')) {
    if (auto f = identifiers(c, true, out.pre)) return f;
  }
  if (c.eat('+')) {
    if (auto f = identifiers(c, false, out.build)) return f;
  }
  if (!c.at_end()) return fault(kCharAfterVersion, {quote_char(c.peek())});
  return std::nullopt;
}

bool is_wildcard(char c) noexcept { return c == '*' || c == 'x' || c == 'X'; }

// Without an operator nothing is consumed and the caret is returned, so the caller cannot tell
// "1.2" from "^1.2" by the result. A two-character operator must be unbroken: in "> =1" the "=" is
// left over and fails as a major number.
Comparator::Op read_op(Cursor& c) noexcept {
  using Op = Comparator::Op;
  switch (c.peek()) {
    case '=': c.advance(); return Op::kExact;
    case '~': c.advance(); return Op::kTilde;
    case '^': c.advance(); return Op::kCaret;
    case '>':
      c.advance();
      return c.eat('=') ? Op::kGreaterEq : Op::kGreater;
    case '<':
      c.advance();
      return c.eat('=') ? Op::kLessEq : Op::kLess;
    default: return Op::kCaret;
  }
}

// One optional numeric part after a ".": a number, or a wildcard. Once one
// part is a wildcard every later part must be one too.
std::optional<Fault> minor_or_patch(Cursor& c, std::string_view what, bool& wild,
                                    std::optional<uint64_t>& out) {
  // A wildcard leaves `out` unset, just like a part that was not written. `wild` carries over to
  // the next call, so "1.*.3" and "1.*.a" are both refused, with different reasons.
  if (is_wildcard(c.peek())) {
    c.advance();
    wild = true;
    return std::nullopt;
  }
  if (wild) {
    if (is_digit(c.peek())) return fault(kPartAfterWildcard, {what});
    return fault(kWildcardAfterWildcard);
  }
  uint64_t value = 0;
  if (auto f = number(c, what, value)) return f;
  out = value;
  return std::nullopt;
}

std::optional<Fault> comparator(Cursor& c, Comparator& out, bool& lone_star) {
  using Op = Comparator::Op;
  // Must be read before read_op() moves the cursor. It later separates "1.*", which becomes
  // kWildcard, from ">=1.*", which stays kGreaterEq with no minor.
  bool has_op = c.peek() == '=' || c.peek() == '~' || c.peek() == '^' || c.peek() == '>' ||
                c.peek() == '<';
  out.op = read_op(c);
  c.skip_space();
  bool wild = false;
  if (is_wildcard(c.peek())) {
    c.advance();
    wild = true;
    lone_star = !has_op;
  } else if (auto f = number(c, kMajor, out.major)) {
    return f;
  }
  if (c.eat('.')) {
    if (auto f = minor_or_patch(c, kMinor, wild, out.minor)) return f;
    if (c.eat('.')) {
      if (auto f = minor_or_patch(c, kPatch, wild, out.patch)) return f;
    }
  }
  // 1.* and 1.2.x are ranges of their own, whatever the default operator.
  if (wild && !has_op) out.op = Op::kWildcard;
  if (c.peek() == '-') {
    // Without this, "1.2-beta" would attach a pre-release to a version with no patch. A wildcard
    // patch is unset too, so "1.2.*-beta" is refused as well.
    if (!out.patch) return fault(kPreReleaseNeedsPatch);
    c.advance();
    if (auto f = identifiers(c, true, out.pre)) return f;
  }
  if (c.eat('+')) {
    // Cargo accepts build metadata here and ignores it.
    std::string ignored;
    if (auto f = identifiers(c, false, ignored)) return f;
  }
  if (c.peek() == '.') return fault(kTooManyParts);
  return std::nullopt;
}

// Comparators are appended, so `out` should start empty. ">=1.2, <2" yields two of them, and
// ">=1.2 <2" fails at "<". Unlike the lists in cfg expressions, a trailing comma is an error.
std::optional<Fault> version_req(Cursor& c, VersionReq& out) {
  c.skip_space();
  if (c.at_end()) return fault(kEmptyRequirement);
  bool lone_star = false;
  for (;;) {
    Comparator comp;
    if (auto f = comparator(c, comp, lone_star)) return f;
    out.comparators.push_back(std::move(comp));
    c.skip_space();
    if (c.at_end()) break;
    if (!c.eat(',')) return fault(kCharBetweenComparators, {quote_char(c.peek())});
    c.skip_space();
    if (c.at_end()) return fault(kComparatorAfterComma);
  }
  // Checked after the loop because the star may come first or last, as in "*, 1.2" and "1.2, *".
  if (lone_star && out.comparators.size() > 1) return fault(kLoneStar);
  return std::nullopt;
}

bool ident_start(char c) noexcept { return is_alpha(c) || c == '_'; }
bool ident_rest(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '_'; }

std::optional<Fault> cfg_expr(Cursor& c, int depth);

// all(...) / any(...): a comma-separated list, possibly empty, with an
// optional trailing comma.
std::optional<Fault> cfg_list(Cursor& c, int depth, std::string_view name) {
  for (;;) {
    c.skip_space();
    // Tested before an expression is read, which is what admits both "all()" and the trailing
    // comma in "all(unix,)". "all(,)" still fails, since a comma cannot start a name.
    if (c.eat(')')) return std::nullopt;
    if (auto f = cfg_expr(c, depth)) return f;
    c.skip_space();
    if (c.eat(')')) return std::nullopt;
    if (!c.eat(',')) {
      if (c.at_end()) return fault(kEndInList, {name});
      return fault(kCharInList, {quote_char(c.peek()), name});
    }
  }
}

std::optional<Fault> cfg_expr(Cursor& c, int depth) {
  // platform() starts at depth 1 and each all, any or not adds one. A name inside 99 nested
  // not(...) sits at depth 100 and passes; one more level fails.
  if (depth > kMaxCfgDepth) return fault(kCfgTooDeep);
  c.skip_space();
  if (!ident_start(c.peek())) {
    if (c.at_end()) return fault(kEndExpectingCfgName);
    return fault(kCharExpectingCfgName, {quote_char(c.peek())});
  }
  size_t start = c.pos();
  while (ident_rest(c.peek())) c.advance();
  std::string_view name = c.slice(start);
  c.skip_space();
  // The three words are special only before "(", so a bare `all` is an ordinary name. After any
  // other name the "(" stays unread, and the caller reports it as unexpected.
  if (c.peek() == '(' && (name == "all" || name == "any" || name == "not")) {
    c.advance();
    if (name != "not") return cfg_list(c, depth + 1, name);
    if (auto f = cfg_expr(c, depth + 1)) return f;
    c.skip_space();
    // Fails on the comma of "not(unix, windows)" and also when the text ends here. An empty
    // "not()" has already failed inside cfg_expr().
    if (!c.eat(')')) return fault(kNotTakesOne);
    return std::nullopt;
  }
  if (c.eat('=')) {
    c.skip_space();
    // Strings have no escapes: a backslash is an ordinary character and the next double quote ends
    // the string.
    if (!c.eat('"')) return fault(kStringAfterEquals, {name});
    while (!c.at_end() && c.peek() != '"') c.advance();
    if (!c.eat('"')) return fault(kUnterminatedString);
  }
  return std::nullopt;
}

std::optional<Fault> platform(std::string_view text, PlatformSpec& out) {
  constexpr std::string_view kCfgOpen = "cfg(";
  // The size test comes first so that back() is never called on an empty text. Something like
  // "cfg(unix" lacks the closing parenthesis, falls to the target name branch and is refused there
  // at "(".
  if (text.size() > kCfgOpen.size() && text.substr(0, kCfgOpen.size()) == kCfgOpen && text.back() == ')') {
    // Cuts off "cfg(" and the final ")": the nine characters of "cfg(unix)" leave "unix". An extra
    // parenthesis, as in "cfg(unix))", stays inside and is reported after the expression.
    Cursor c(text.substr(kCfgOpen.size(), text.size() - kCfgOpen.size() - 1));
    if (auto f = cfg_expr(c, 1)) return f;
    c.skip_space();
    if (!c.at_end()) return fault(kCharAfterCfg, {quote_char(c.peek())});
    out.is_cfg = true;
  } else {
    if (text.empty()) return fault(kEmptyTargetName);
    for (char ch : text) {
      if (!(is_alpha(ch) || is_digit(ch) || ch == '_' || ch == '-' || ch == '.')) {
        return fault(kCharInTargetName, {quote_char(ch)});
      }
    }
    out.is_cfg = false;
  }
  // Reached only when the checks have passed, so a failed parse leaves `out` untouched. The stored
  // text includes the "cfg(...)" wrapper.
  out.text.assign(text);
  return std::nullopt;
}

std::string failure(std::string_view what, std::string_view text, const Fault& fault) {
  return format_text(kFailure, {what, text, fault.reason});
}

}  // namespace

// A returned string means failure. Fields are filled as they are read and not reset first, so pass
// a fresh `out` and ignore it after an error: "1.2.x" fails with major 1 and minor 2 already set.
std::optional<std::string> parse_semver(std::string_view text, SemVer& out) {
  Cursor c(text);
  if (auto f = semver(c, out)) return failure(kSemanticVersion, text, *f);
  return std::nullopt;
}

std::optional<std::string> parse_version_req(std::string_view text, VersionReq& out) {
  Cursor c(text);
  if (auto f = version_req(c, out)) return failure(kVersionRequirement, text, *f);
  return std::nullopt;
}

std::optional<std::string> parse_platform(std::string_view text, PlatformSpec& out) {
  if (auto f = platform(text, out)) return failure(kPlatformSpecification, text, *f);
  return std::nullopt;
}

}  // namespace velmoor
