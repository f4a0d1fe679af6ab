#include "messages/skip.h"

#include "json/reader.h"
#include "messages/vocabulary.h"

namespace velmoor {
namespace {

// The reader only sees the opening of the line; a failed look must not
// allocate.
constexpr json::Options kGlanceOptions{.max_depth = 1, .describe_errors = false};

// `text` opens with `word` between double quotes.
bool opens_with_quoted(std::string_view text, std::string_view word) noexcept {
  return text.size() >= word.size() + 2 && text[0] == '"' && text.substr(1, word.size()) == word &&
         text[word.size() + 1] == '"';
}

// The reason value at the reader's cursor names a kind the search passes
// over. An escape could spell one of the acted-on reasons, and a control
// byte makes the string invalid: both are left to the full parse.
bool passed_over(json::Reader& r) noexcept {
  std::string_view reason;
  bool escaped = false;
  if (!r.read_string_raw(reason, escaped) || escaped) return false;
  return reason != reason_of(MessageKind::kCompilerArtifact) &&
         reason != reason_of(MessageKind::kBuildFinished);
}

}  // namespace

bool skippable_at_a_glance(std::string_view line) noexcept {
  if (line.starts_with(kCompactOpening)) {
    json::Reader value(line.substr(kCompactOpening.size()), kGlanceOptions);
    return passed_over(value);
  }
  json::Reader r(line, kGlanceOptions);
  if (!r.begin_object()) return false;
  r.skip_whitespace();
  // The key as it stands: an escape could spell "reason" in a way the full
  // parse reads alike, but the glance does not decode.
  if (!opens_with_quoted(line.substr(r.offset()), kReasonKey)) return false;
  std::string_view key;
  return r.next_member(key) && passed_over(r);
}

}  // namespace velmoor
