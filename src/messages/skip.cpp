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

}  // namespace

bool skippable_at_a_glance(std::string_view line) noexcept {
  json::Reader r(line, kGlanceOptions);
  if (!r.begin_object()) return false;
  r.skip_whitespace();
  // The key as it stands: an escape could spell "reason" in a way the full
  // parse reads alike, but the glance does not decode.
  if (!opens_with_quoted(line.substr(r.offset()), kReasonKey)) return false;
  std::string_view key;
  if (!r.next_member(key)) return false;
  // An escape could spell one of the acted-on reasons; a control byte makes
  // the string invalid: both are left to the full parse.
  std::string_view reason;
  bool escaped = false;
  if (!r.read_string_raw(reason, escaped) || escaped) return false;
  return reason != reason_of(MessageKind::kCompilerArtifact) &&
         reason != reason_of(MessageKind::kBuildFinished);
}

}  // namespace velmoor
