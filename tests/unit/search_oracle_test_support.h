// The quiet search against the full classification of every line, for the
// differential test and its fuzzer: both sides as text, equal exactly when
// they found the same artifact or both found none. No GoogleTest here, so
// that the fuzzer can use it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sys/mman.h>
#include <unistd.h>

#include "base/owned_fd.h"
#include "base/utf8.h"
#include "messages/messages.h"
#include "stream/search.h"
#include "stream/stream.h"

namespace velmoor::testing {

// Every field of an artifact, so that two descriptions are equal only for
// the same artifact.
inline std::string describe_artifact(const ArtifactRecord& a) {
  std::string out;
  auto field = [&](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
    out += ' ';
  };
  auto list = [&](RecordList<std::string_view> items) {
    out += '[';
    for (std::string_view s : items) field(s);
    out += "] ";
  };
  field(a.package_id);
  field(a.manifest_path);
  field(a.target.name);
  list(a.target.kind);
  list(a.target.crate_types);
  list(a.target.required_features);
  field(a.target.src_path);
  out += std::to_string(static_cast<int>(a.target.edition));
  out += a.target.doctest ? 'T' : 'F';
  out += a.target.test ? 'T' : 'F';
  out += a.target.doc ? 'T' : 'F';
  field(a.profile.opt_level);
  out += a.profile.debuginfo ? std::to_string(static_cast<int>(a.profile.debuginfo->kind)) + "/" +
                                   std::to_string(a.profile.debuginfo->level)
                             : std::string("-");
  out += a.profile.debug_assertions ? 'T' : 'F';
  out += a.profile.overflow_checks ? 'T' : 'F';
  out += a.profile.test ? 'T' : 'F';
  out += ' ';
  list(a.features);
  list(a.filenames);
  if (a.executable) field(*a.executable);
  out += a.fresh ? "fresh" : "stale";
  return out;
}

inline std::optional<std::string> describe_found(const std::optional<BuildMessage>& found) {
  if (!found) return std::nullopt;
  const auto* artifact = std::get_if<ArtifactRecord>(&*found);
  // A search that returns something else has failed as surely as one that
  // returns the wrong artifact.
  return artifact ? describe_artifact(*artifact) : std::string("not an artifact");
}

// The first line of `content`, cut by the stream rule, that the line rule
// makes the compiler artifact of `crate`: every line parsed in full, lines
// that are not UTF-8 passed over as the read errors they are.
inline std::optional<std::string> first_artifact_by_full_classification(std::string_view content,
                                                                        std::string_view crate) {
  const std::string wanted = normalize(crate);
  for (size_t at = 0; at < content.size();) {
    const size_t feed = content.find('\n', at);
    const std::string_view line =
        content.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    at = feed == std::string_view::npos ? content.size() : feed + 1;
    if (!is_valid_utf8(line)) continue;
    BuildMessage message = parse_message_line(line);
    if (const auto* artifact = std::get_if<ArtifactRecord>(&message)) {
      if (normalize(artifact->target.name) == wanted) return describe_artifact(*artifact);
    }
  }
  return std::nullopt;
}

// find_artifact over `content` through a quiet stream over a file.
inline std::optional<std::string> artifact_found_by_quiet_search(std::string_view content,
                                                                 std::string_view crate) {
  OwnedFd file(::memfd_create("velmoor-search-oracle", MFD_CLOEXEC));
  if (file.get() < 0) return "memfd_create failed";
  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n <= 0) return "write failed";
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return "lseek failed";
  auto stream = MessageStream::over_file(std::move(file), false, std::nullopt);
  return describe_found(find_artifact(*stream, crate));
}

}  // namespace velmoor::testing
