// The workspace metadata query: the build tool's metadata command run as a
// child process, and its JSON reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os_error.h"
#include "messages/records.h"
#include "metadata/version.h"

namespace velmoor {

// An element of a package's "dependencies".
struct DependencyRecord {
  std::string name;
  std::optional<std::string> source;
  VersionReq req;
  std::optional<std::string> kind;  // null for a normal dependency
  std::optional<std::string> rename;
  bool optional = false;
  bool uses_default_features = true;
  std::vector<std::string> features;
  std::optional<PlatformSpec> target;
  std::optional<std::string> registry;
  std::optional<std::string> path;
};

// An element of "packages". The package keys that are not kept here
// (license, authors, ...) are still checked for their types.
struct PackageRecord {
  std::string name;
  SemVer version;
  std::string id;
  std::vector<DependencyRecord> dependencies;
  std::vector<TargetRecord> targets;
  std::map<std::string, std::vector<std::string>> features;
  std::string manifest_path;
  TargetEdition edition = TargetEdition::k2015;
};

struct DepKindRecord {
  std::optional<std::string> kind;
  std::optional<PlatformSpec> target;
};

struct NodeDepRecord {
  std::string name;
  std::string pkg;
  std::vector<DepKindRecord> dep_kinds;
};

struct NodeRecord {
  std::string id;
  std::vector<std::string> dependencies;
  std::vector<NodeDepRecord> deps;
  std::vector<std::string> features;
};

// The dependency graph; Cargo leaves it out (null) under --no-deps.
struct ResolveRecord {
  std::vector<NodeRecord> nodes;
  std::optional<std::string> root;
};

struct WorkspaceMetadata {
  std::vector<PackageRecord> packages;
  std::vector<std::string> workspace_members;
  std::optional<ResolveRecord> resolve;
  std::string workspace_root;
  std::string target_directory;
  std::string metadata = "null";  // the workspace's own metadata value, as JSON text
  uint64_t version = 0;
};

// Why a metadata query produced no WorkspaceMetadata. Which fields mean
// something depends on the kind; the rest keep their defaults.
struct MetadataError {
  enum class Kind : uint8_t {
    kProcessIo,                 // os_error (code 0 with nul_in_argument)
    kToolExitFailure,           // text: the whole standard error
    kToolExitFailureRawStderr,  // text: the raw standard error; valid_up_to, error_len
    kStdoutNotUtf8,             // valid_up_to, error_len
    kNoJsonLine,                // nothing
    kMetadataJson,              // text: the reader's message; line, column
  };

  Kind kind = Kind::kNoJsonLine;
  OsError os_error;
  bool nul_in_argument = false;
  std::string text;
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
  size_t line = 0;
  size_t column = 0;

  // The kind's name and its details, e.g.
  //   ToolExitFailure { stderr: "error: could not find `Cargo.toml`\n" }
  std::string render() const;
};

using MetadataResult = std::variant<WorkspaceMetadata, MetadataError>;

inline constexpr std::string_view kNulInArgumentMessage = "nul byte found in provided data";

// Runs `$CARGO metadata --format-version 1 --no-deps [--manifest-path M]`
// (CARGO read now, "cargo" from PATH when unset) and parses its reply.
// Throws InternalFailure only when reading the child's output fails.
MetadataResult query_metadata(const std::optional<std::string>& manifest_path);

// The reply half of query_metadata, for a standard output already in hand:
// the first line that starts with "{" parsed as WorkspaceMetadata.
// `out` must be valid UTF-8.
MetadataResult parse_metadata_output(std::string_view out);

// Parses one line of text as WorkspaceMetadata.
MetadataResult parse_workspace_metadata(std::string_view line);

}  // namespace velmoor
