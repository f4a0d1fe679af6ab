#include "mount.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/failure.h"
#include "base/format.h"
#include "messages/artifact_file.h"
#include "metadata/metadata.h"

namespace velmoor {
namespace {

constexpr std::string_view kNoRelativeForm =
    "missing value: the path \"{}\" has no relative form under the mount point \"{}\"";
// With the failed query's rendering.
constexpr std::string_view kMetadataFailed = "failed to read the workspace metadata: {}";

enum class Part : uint8_t { kPrefix, kRoot, kCurrent, kParent, kNormal };

struct Component {
  Part part;
  std::string_view name;  // for kNormal; for kPrefix, the prefix as written

  bool operator==(const Component& other) const;

  std::string_view text() const {
    switch (part) {
      case Part::kPrefix: return name;
      case Part::kRoot: return "";
      case Part::kCurrent: return ".";
      case Part::kParent: return "..";
      case Part::kNormal: break;
    }
    return name;
  }
};

// ---------------------------------------------------------------- Windows forms
//
// A path written the Windows way starts with a prefix that names a drive or
// a share: "C:", "\\server\share", and their verbatim forms "\\?\C:" and
// "\\?\UNC\server\share", or a device, "\\.\name" and "\\?\name". After such a
// prefix "\" separates components as "/" does ("/" is in no Windows name,
// verbatim ones included). A path without one is read by the "/" rules
// alone, whatever backslashes it holds, since on unix a backslash is part
// of a name.

struct Prefix {
  enum Kind : uint8_t { kNone, kDrive, kShare, kDevice };
  Kind kind = kNone;
  bool verbatim = false;
  // What the prefix names, to compare by: the drive letter, or the server
  // and share, or the device, with its separator.
  std::string_view first;
  std::string_view second;
  size_t length = 0;
};

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_backslash(char c) { return c == '\\'; }

// The next piece of `path` from `at` up to a separator.
std::string_view piece_at(std::string_view path, size_t at) {
  size_t end = at;
  while (end < path.size() && !is_backslash(path[end]) && path[end] != '/') ++end;
  return path.substr(at, end - at);
}

Prefix windows_prefix(std::string_view path) {
  Prefix prefix;
  if (path.size() >= 2 && path[1] == ':' && is_drive_letter(path[0])) {
    prefix.kind = Prefix::kDrive;
    prefix.first = path.substr(0, 1);
    prefix.length = 2;
    return prefix;
  }
  if (path.size() < 3 || !is_backslash(path[0]) || !is_backslash(path[1])) return prefix;
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_backslash(path[3])) {
    const bool verbatim = path[2] == '?';
    prefix.verbatim = verbatim;
    const size_t at = 4;
    if (verbatim && path.size() >= at + 2 && path[at + 1] == ':' && is_drive_letter(path[at])) {
      prefix.kind = Prefix::kDrive;
      prefix.first = path.substr(at, 1);
      prefix.length = at + 2;
      return prefix;
    }
    const std::string_view name = piece_at(path, at);
    if (verbatim && name.size() == 3 && (name[0] == 'U' || name[0] == 'u') &&
        (name[1] == 'N' || name[1] == 'n') && (name[2] == 'C' || name[2] == 'c') &&
        at + 3 < path.size()) {
      prefix.kind = Prefix::kShare;
      prefix.first = piece_at(path, at + 4);
      const size_t share_at = std::min(at + 4 + prefix.first.size() + 1, path.size());
      prefix.second = piece_at(path, share_at);
      prefix.length = share_at + prefix.second.size();
      return prefix;
    }
    prefix.kind = Prefix::kDevice;
    prefix.first = name;
    prefix.length = at + name.size();
    return prefix;
  }
  // "\\server\share"
  prefix.kind = Prefix::kShare;
  prefix.first = piece_at(path, 2);
  const size_t share_at = std::min(2 + prefix.first.size() + 1, path.size());
  prefix.second = piece_at(path, share_at);
  prefix.length = share_at + prefix.second.size();
  return prefix;
}

// Drive letters, servers and shares are named without regard to case; a
// verbatim prefix names the same drive or share as the plain one.
bool same_prefix(std::string_view a, std::string_view b) {
  const Prefix x = windows_prefix(a);
  const Prefix y = windows_prefix(b);
  if (x.kind != y.kind) return false;
  if (x.kind == Prefix::kDevice && x.verbatim != y.verbatim) return false;
  return same_ignoring_ascii_case(x.first, y.first) && same_ignoring_ascii_case(x.second, y.second);
}

bool Component::operator==(const Component& other) const {
  if (part != other.part) return false;
  if (part == Part::kPrefix) return same_prefix(name, other.name);
  return part != Part::kNormal || name == other.name;
}

struct Form {
  Prefix prefix;
  bool absolute = false;
};

Form form_of(std::string_view path) {
  Form form;
  form.prefix = windows_prefix(path);
  switch (form.prefix.kind) {
    case Prefix::kNone:
      form.absolute = !path.empty() && path.front() == '/';
      break;
    case Prefix::kDrive:
      // "C:x" is relative to the drive's current folder.
      form.absolute = form.prefix.length < path.size() &&
                      (is_backslash(path[form.prefix.length]) || path[form.prefix.length] == '/');
      break;
    case Prefix::kShare:
    case Prefix::kDevice:
      form.absolute = true;
      break;
  }
  return form;
}

bool is_separator(char c, const Form& form) {
  return c == '/' || (is_backslash(c) && form.prefix.kind != Prefix::kNone);
}

std::vector<Component> components(std::string_view path, const Form& form) {
  std::vector<Component> out;
  size_t i = 0;
  if (form.prefix.kind != Prefix::kNone) {
    out.push_back({Part::kPrefix, path.substr(0, form.prefix.length)});
    i = form.prefix.length;
    if (i < path.size() && is_separator(path[i], form)) {
      out.push_back({Part::kRoot, {}});
      ++i;
    }
  } else if (form.absolute) {
    out.push_back({Part::kRoot, {}});
  } else if (path == "." || path.starts_with("./")) {
    // Only a leading "." survives as a component; later ones mean nothing.
    out.push_back({Part::kCurrent, {}});
  }
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && !is_separator(path[end], form)) ++end;
    std::string_view piece = path.substr(i, end - i);
    if (piece == "..") {
      out.push_back({Part::kParent, {}});
    } else if (!piece.empty() && piece != ".") {
      out.push_back({Part::kNormal, piece});
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> relative_path(std::string_view path, std::string_view base) {
  const Form path_form = form_of(path);
  const Form base_form = form_of(base);
  if (path_form.absolute != base_form.absolute) {
    if (path_form.absolute) return std::string(path);
    return std::nullopt;
  }

  const std::vector<Component> from = components(base, base_form);
  const std::vector<Component> to = components(path, path_form);
  // Paths on different drives or shares, or one written the Windows way and
  // one the unix way, cannot be climbed from one to the other: an absolute
  // path is left as it is (as one under a relative base is), a relative one
  // has no form.
  const bool has_prefix =
      path_form.prefix.kind != Prefix::kNone || base_form.prefix.kind != Prefix::kNone;
  if ((path_form.absolute || has_prefix) &&
      (to.empty() || from.empty() || !(to.front() == from.front()))) {
    if (path_form.absolute) return std::string(path);
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  size_t ia = 0;  // next of `to`
  size_t ib = 0;  // next of `from`
  for (;;) {
    const bool has_a = ia < to.size();
    const bool has_b = ib < from.size();
    if (!has_a && !has_b) break;
    if (has_a && !has_b) {
      for (; ia < to.size(); ++ia) out.push_back(to[ia].text());
      break;
    }
    if (!has_a) {
      out.push_back("..");
      ++ib;
      continue;
    }
    const Component& a = to[ia];
    const Component& b = from[ib];
    if (out.empty() && a == b) {
      ++ia;
      ++ib;
    } else if (b.part == Part::kCurrent) {
      out.push_back(a.text());
      ++ia;
      ++ib;
    } else if (b.part == Part::kParent) {
      return std::nullopt;
    } else {
      // Climb out of what is left of the base, then down into the rest of the path.
      for (; ib < from.size(); ++ib) out.push_back("..");
      for (; ia < to.size(); ++ia) out.push_back(to[ia].text());
      break;
    }
  }

  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  return joined;
}

std::string join_path(std::string_view directory, std::string_view relative) {
  if (form_of(relative).absolute) return std::string(relative);
  std::string joined(directory);
  if (windows_prefix(directory).kind == Prefix::kNone) {
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += relative;
    return joined;
  }
  // Under a folder written the Windows way the rest is written so too: a
  // verbatim path takes no "/" at all.
  if (!is_backslash(joined.back()) && joined.back() != '/') joined += '\\';
  for (char c : relative) joined += c == '/' ? '\\' : c;
  return joined;
}

std::string unmount(const MountInfo& mount, std::string_view path) {
  std::optional<std::string> relative = relative_path(path, mount.mount_point);
  if (!relative) {
    fail(format_text(kNoRelativeForm, {path, mount.mount_point}));
  }
  MetadataResult result = query_metadata(mount.manifest_path);
  if (auto* error = std::get_if<MetadataError>(&result)) {
    fail(format_text(kMetadataFailed, {error->render()}));
  }
  return join_path(std::get<WorkspaceMetadata>(result).target_directory, *relative);
}

std::optional<std::string> host_file_for_crate_type(const ArtifactRecord& artifact,
                                                    const std::optional<MountInfo>& mount,
                                                    std::string_view crate_type) {
  const std::optional<std::string_view> file = file_for_crate_type(artifact, crate_type);
  if (!file) return std::nullopt;
  if (!mount) return std::string(*file);
  return unmount(*mount, *file);
}

}  // namespace velmoor
