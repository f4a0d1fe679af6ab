#include "mount.h"

#include <variant>
#include <vector>

#include "base/failure.h"
#include "base/format.h"
#include "metadata/metadata.h"

namespace velmoor {
namespace {

constexpr std::string_view kNoRelativeForm =
    "missing value: the path \"{}\" has no relative form under the mount point \"{}\"";
// With the failed query's rendering.
constexpr std::string_view kMetadataFailed = "failed to read the workspace metadata: {}";
constexpr std::string_view kOutOfBounds = "index out of bounds: the len is {} but the index is {}";

enum class Part : uint8_t { kRoot, kCurrent, kParent, kNormal };

struct Component {
  Part part;
  std::string_view name;  // for kNormal

  bool operator==(const Component& other) const {
    return part == other.part && (part != Part::kNormal || name == other.name);
  }

  std::string_view text() const {
    switch (part) {
      case Part::kRoot: return "";
      case Part::kCurrent: return ".";
      case Part::kParent: return "..";
      case Part::kNormal: break;
    }
    return name;
  }
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  if (!path.empty() && path.front() == '/') {
    out.push_back({Part::kRoot, {}});
  } else if (path == "." || path.starts_with("./")) {
    // Only a leading "." survives as a component; later ones mean nothing.
    out.push_back({Part::kCurrent, {}});
  }
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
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

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::optional<std::string> relative_path(std::string_view path, std::string_view base) {
  if (is_absolute(path) != is_absolute(base)) {
    if (is_absolute(path)) return std::string(path);
    return std::nullopt;
  }

  const std::vector<Component> from = components(base);
  const std::vector<Component> to = components(path);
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
  if (is_absolute(relative)) return std::string(relative);
  std::string joined(directory);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += relative;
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

std::optional<std::string> file_for_crate_type(const ArtifactRecord& artifact,
                                               const std::optional<MountInfo>& mount,
                                               std::string_view crate_type) {
  const RecordList<std::string_view>& types = artifact.target.crate_types;
  size_t i = 0;
  while (i < types.size() && types[i] != crate_type) ++i;
  if (i == types.size()) return std::nullopt;
  if (i >= artifact.filenames.size()) {
    fail(format_text(kOutOfBounds, {std::to_string(artifact.filenames.size()), std::to_string(i)}));
  }
  const std::string_view file = artifact.filenames[i];
  if (!mount) return std::string(file);
  return unmount(*mount, file);
}

}  // namespace velmoor
