// The workspace metadata query: the build tool's metadata command run as a
// child process, and its JSON reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmoor {

// Interface contract (the implementation fills in the records):
//
//   struct WorkspaceMetadata { ... std::string target_directory; ... };
//   struct MetadataError { enum class Kind { kProcessIo, kToolExitFailure,
//       kToolExitFailureRawStderr, kStdoutNotUtf8, kNoJsonLine, kMetadataJson } kind;
//       ... details ...;
//       std::string render() const; };
//   using MetadataResult = std::variant<WorkspaceMetadata, MetadataError>;
//   MetadataResult query_metadata(const std::optional<std::string>& manifest_path);
//        throws InternalFailure only when reading a pipe fails

}  // namespace velmoor
