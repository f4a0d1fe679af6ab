#include "base/escape.h"

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace velmoor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::string_view kDebugBytesOpen = "b\"";
constexpr char kDoubleQuote = '"';
constexpr char kBacktick = '`';

// The bytes each form cannot copy as they stand, indexed by byte.
using Attention = std::array<bool, 256>;

// For the forms that append_escaped writes (paths are append_path's).
constexpr Attention attention(Quoting quoting) {
  Attention table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table[0x7F] = true;
  table['"'] = true;
  table['\\'] = true;
  if (quoting != Quoting::kMessage) {
    // Whether a character shows as itself needs its code point.
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  }
  return table;
}

constexpr Attention kDebugAttention = attention(Quoting::kDebug);
constexpr Attention kMessageAttention = attention(Quoting::kMessage);

// Characters that would not show as themselves in a message: controls, the
// invisible formatting characters, line and paragraph separators, and
// noncharacters. Everything else, space included, stands for itself.
bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) {
    return false;
  }
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  return true;
}

// \u{hex}, without leading zeros.
void append_unicode_escape(std::string& out, char32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0xF];
}

// The escape of an ASCII byte that needs one, the same in every form but
// the path's.
void append_ascii_escape(std::string& out, unsigned char c, Quoting quoting) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0':
      if (quoting != Quoting::kMessage) {
        out += "\\0";
        return;
      }
      break;
    default: break;
  }
  append_unicode_escape(out, c);
}

// The characters of `text` from its first byte that needs attention on.
// Runs that need none are copied whole.
void append_escaped(std::string& out, std::string_view text, Quoting quoting) {
  const Attention& table = quoting == Quoting::kMessage ? kMessageAttention : kDebugAttention;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && !table[p[run]]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    if (p[i] < 0x80) {
      append_ascii_escape(out, p[i], quoting);
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    if (c.length == 0) {
      // Each byte of the bad part; at the end of the bytes, all that is left.
      const size_t bad = c.bad != 0 ? c.bad : n - i;
      for (size_t k = 0; k < bad; ++k) append_byte_escape(out, p[i + k]);
      i += bad;
    } else if (is_printable(c.code_point)) {
      out.append(text.data() + i, c.length);
      i += c.length;
    } else {
      append_unicode_escape(out, c.code_point);
      i += c.length;
    }
  }
}

void append_path(std::string& out, std::string_view path) {
  for (;;) {
    const void* nul = std::memchr(path.data(), '\0', path.size());
    if (nul == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - path.data());
    out.append(path.data(), at);
    out += "\\0";
    path.remove_prefix(at + 1);
  }
  out.append(path);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Quoting quoting) {
  out.reserve(out.size() + text.size() + kDebugBytesOpen.size() + 1);
  switch (quoting) {
    case Quoting::kPath:
      out += kBacktick;
      append_path(out, text);
      out += kBacktick;
      return;
    case Quoting::kDebugBytes:
      out += kDebugBytesOpen;
      break;
    case Quoting::kDebug:
    case Quoting::kMessage:
      out += kDoubleQuote;
      break;
  }
  append_escaped(out, text, quoting);
  out += kDoubleQuote;
}

std::string quoted(std::string_view text, Quoting quoting) {
  std::string out;
  append_quoted(out, text, quoting);
  return out;
}

}  // namespace velmoor
