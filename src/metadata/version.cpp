#include "metadata/version.h"

#include <limits>

namespace velmoor {
namespace {

// cfg(...) nests through all/any/not; the text is untrusted, so the
// recursion has a floor well above anything a manifest would write.
constexpr int kMaxCfgDepth = 100;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) noexcept { return is_digit(c) || is_alpha(c) || c == '-'; }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A failed parse: the reason is completed into "invalid <what> `text`: reason".
struct Fault {
  std::string reason;
};

std::string quote_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
    return std::string("`") + c + "`";
  }
  return "a non-printable or non-ASCII character";
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return at_end() ? '\0' : text_[pos_]; }
  char peek_at(size_t ahead) const noexcept {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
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
std::optional<Fault> number(Cursor& c, const char* what, uint64_t& out) {
  if (!is_digit(c.peek())) {
    if (c.at_end()) return Fault{std::string("unexpected end of input, expected the ") + what};
    return Fault{std::string("unexpected character ") + quote_char(c.peek()) + ", expected the " + what};
  }
  if (c.peek() == '0' && is_digit(c.peek_at(1))) {
    return Fault{std::string("the ") + what + " has a leading zero"};
  }
  uint64_t value = 0;
  while (is_digit(c.peek())) {
    uint64_t digit = static_cast<uint64_t>(c.peek() - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return Fault{std::string("the ") + what + " is too large"};
    }
    value = value * 10 + digit;
    c.advance();
  }
  out = value;
  return std::nullopt;
}

// Dot-separated identifiers after "-" or "+". Numeric pre-release
// identifiers are numbers and so may not start with a zero; build
// identifiers are plain labels and may.
std::optional<Fault> identifiers(Cursor& c, bool pre_release, std::string& out) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  size_t start = c.pos();
  for (;;) {
    size_t id_start = c.pos();
    bool all_digits = true;
    while (is_identifier_char(c.peek())) {
      all_digits = all_digits && is_digit(c.peek());
      c.advance();
    }
    std::string_view id = c.slice(id_start);
    if (id.empty()) return Fault{std::string("empty identifier in the ") + what};
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') {
      return Fault{std::string("numeric identifier with a leading zero in the ") + what};
    }
    if (!c.eat('.')) break;
  }
  out.assign(c.slice(start));
  return std::nullopt;
}

std::optional<Fault> semver(Cursor& c, SemVer& out) {
  if (auto f = number(c, "major version number", out.major)) return f;
  if (!c.eat('.')) return Fault{"expected `.` after the major version number"};
  if (auto f = number(c, "minor version number", out.minor)) return f;
  if (!c.eat('.')) return Fault{"expected `.` after the minor version number"};
  if (auto f = number(c, "patch version number", out.patch)) return f;
  if (c.eat('-')) {
    if (auto f = identifiers(c, true, out.pre)) return f;
  }
  if (c.eat('+')) {
    if (auto f = identifiers(c, false, out.build)) return f;
  }
  if (!c.at_end()) return Fault{"unexpected character " + quote_char(c.peek()) + " after the version"};
  return std::nullopt;
}

bool is_wildcard(char c) noexcept { return c == '*' || c == 'x' || c == 'X'; }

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
std::optional<Fault> minor_or_patch(Cursor& c, const char* what, bool& wild,
                                    std::optional<uint64_t>& out) {
  if (is_wildcard(c.peek())) {
    c.advance();
    wild = true;
    return std::nullopt;
  }
  if (wild) {
    if (is_digit(c.peek())) return Fault{std::string("the ") + what + " follows a wildcard"};
    return Fault{std::string("expected a wildcard after a wildcard")};
  }
  uint64_t value = 0;
  if (auto f = number(c, what, value)) return f;
  out = value;
  return std::nullopt;
}

std::optional<Fault> comparator(Cursor& c, Comparator& out, bool& lone_star) {
  using Op = Comparator::Op;
  bool has_op = c.peek() == '=' || c.peek() == '~' || c.peek() == '^' || c.peek() == '>' ||
                c.peek() == '<';
  out.op = read_op(c);
  c.skip_space();
  bool wild = false;
  if (is_wildcard(c.peek())) {
    c.advance();
    wild = true;
    lone_star = !has_op;
  } else if (auto f = number(c, "major version number", out.major)) {
    return f;
  }
  if (c.eat('.')) {
    if (auto f = minor_or_patch(c, "minor version number", wild, out.minor)) return f;
    if (c.eat('.')) {
      if (auto f = minor_or_patch(c, "patch version number", wild, out.patch)) return f;
    }
  }
  // 1.* and 1.2.x are ranges of their own, whatever the default operator.
  if (wild && !has_op) out.op = Op::kWildcard;
  if (c.peek() == '-') {
    if (!out.patch) return Fault{"a pre-release needs a full major.minor.patch version"};
    c.advance();
    if (auto f = identifiers(c, true, out.pre)) return f;
  }
  if (c.eat('+')) {
    // Cargo accepts build metadata here and ignores it.
    std::string ignored;
    if (auto f = identifiers(c, false, ignored)) return f;
  }
  if (c.peek() == '.') return Fault{"too many version parts"};
  return std::nullopt;
}

std::optional<Fault> version_req(Cursor& c, VersionReq& out) {
  c.skip_space();
  if (c.at_end()) return Fault{"empty version requirement"};
  bool lone_star = false;
  for (;;) {
    Comparator comp;
    if (auto f = comparator(c, comp, lone_star)) return f;
    out.comparators.push_back(std::move(comp));
    c.skip_space();
    if (c.at_end()) break;
    if (!c.eat(',')) {
      return Fault{"unexpected character " + quote_char(c.peek()) + ", expected `,` between comparators"};
    }
    c.skip_space();
    if (c.at_end()) return Fault{"expected a comparator after `,`"};
  }
  if (lone_star && out.comparators.size() > 1) {
    return Fault{"a wildcard `*` must be the only comparator"};
  }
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
    if (c.eat(')')) return std::nullopt;
    if (auto f = cfg_expr(c, depth)) return f;
    c.skip_space();
    if (c.eat(')')) return std::nullopt;
    if (!c.eat(',')) {
      if (c.at_end()) return Fault{"unexpected end of input, expected `)` closing `" + std::string(name) + "(`"};
      return Fault{"unexpected character " + quote_char(c.peek()) + " in `" + std::string(name) +
                   "(...)`, expected `,` or `)`"};
    }
  }
}

std::optional<Fault> cfg_expr(Cursor& c, int depth) {
  if (depth > kMaxCfgDepth) return Fault{"cfg expression nested too deeply"};
  c.skip_space();
  if (!ident_start(c.peek())) {
    if (c.at_end()) return Fault{"unexpected end of input, expected a cfg name"};
    return Fault{"unexpected character " + quote_char(c.peek()) + ", expected a cfg name"};
  }
  size_t start = c.pos();
  while (ident_rest(c.peek())) c.advance();
  std::string_view name = c.slice(start);
  c.skip_space();
  if (c.peek() == '(' && (name == "all" || name == "any" || name == "not")) {
    c.advance();
    if (name != "not") return cfg_list(c, depth + 1, name);
    if (auto f = cfg_expr(c, depth + 1)) return f;
    c.skip_space();
    if (!c.eat(')')) return Fault{"`not(...)` takes exactly one cfg expression"};
    return std::nullopt;
  }
  if (c.eat('=')) {
    c.skip_space();
    if (!c.eat('"')) return Fault{"expected a string in double quotes after `" + std::string(name) + " =`"};
    while (!c.at_end() && c.peek() != '"') c.advance();
    if (!c.eat('"')) return Fault{"unterminated string in cfg expression"};
  }
  return std::nullopt;
}

std::optional<Fault> platform(std::string_view text, PlatformSpec& out) {
  constexpr std::string_view kCfgOpen = "cfg(";
  if (text.size() > kCfgOpen.size() && text.substr(0, kCfgOpen.size()) == kCfgOpen && text.back() == ')') {
    Cursor c(text.substr(kCfgOpen.size(), text.size() - kCfgOpen.size() - 1));
    if (auto f = cfg_expr(c, 1)) return f;
    c.skip_space();
    if (!c.at_end()) {
      return Fault{"unexpected character " + quote_char(c.peek()) + " after the cfg expression"};
    }
    out.is_cfg = true;
  } else {
    if (text.empty()) return Fault{"empty target name"};
    for (char ch : text) {
      if (!(is_alpha(ch) || is_digit(ch) || ch == '_' || ch == '-' || ch == '.')) {
        return Fault{"unexpected character " + quote_char(ch) + " in target name"};
      }
    }
    out.is_cfg = false;
  }
  out.text.assign(text);
  return std::nullopt;
}

std::string failure(const char* what, std::string_view text, const Fault& fault) {
  std::string message = "invalid ";
  message += what;
  message += " `";
  message += text;
  message += "`: ";
  message += fault.reason;
  return message;
}

}  // namespace

std::optional<std::string> parse_semver(std::string_view text, SemVer& out) {
  Cursor c(text);
  if (auto f = semver(c, out)) return failure("semantic version", text, *f);
  return std::nullopt;
}

std::optional<std::string> parse_version_req(std::string_view text, VersionReq& out) {
  Cursor c(text);
  if (auto f = version_req(c, out)) return failure("version requirement", text, *f);
  return std::nullopt;
}

std::optional<std::string> parse_platform(std::string_view text, PlatformSpec& out) {
  if (auto f = platform(text, out)) return failure("platform specification", text, *f);
  return std::nullopt;
}

}  // namespace velmoor
