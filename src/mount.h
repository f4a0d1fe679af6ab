// Mount information and the text-only path operations that translate a path
// seen inside a container into the host's target directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messages/records.h"

namespace velmoor {

struct MountInfo {
  std::string mount_point;
  std::optional<std::string> manifest_path;
};

// The path that leads from `base` to `path`, by components only (no file
// system access, no resolution of symbolic links or ".."), joined with "/".
// None when it cannot be expressed: a relative path under an absolute base,
// or a ".." in the base where the two differ. Paths written the Windows way
// (a drive, a share, their verbatim "\\?\" forms) are split at "\" too; an
// absolute path on another drive or share than the base, or under another
// kind of root, is returned as it is.
std::optional<std::string> relative_path(std::string_view path, std::string_view base);

// `relative` below `directory`; an absolute `relative` is returned as it is.
// Below a directory written the Windows way, "\" separates the two and
// replaces every "/" of `relative`.
std::string join_path(std::string_view directory, std::string_view relative);

// Rewrites a path reported inside the mount point to the same place under the
// host's target directory, which it asks the build tool for on every call.
// Throws InternalFailure when the path cannot be made relative to the mount
// point, or when the metadata query fails.
std::string unmount(const MountInfo& mount, std::string_view path);

// The output file of an artifact for one crate type (file_for_crate_type),
// translated through the mount information when there is some. None when the
// artifact has no such crate type, and then no metadata query runs. Throws
// InternalFailure when the lookup or the translation fails.
std::optional<std::string> host_file_for_crate_type(const ArtifactRecord& artifact,
                                                    const std::optional<MountInfo>& mount,
                                                    std::string_view crate_type);

}  // namespace velmoor
