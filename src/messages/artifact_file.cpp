#include "messages/artifact_file.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/ascii.h"
#include "base/failure.h"
#include "base/format.h"

namespace velmoor {
namespace {

constexpr std::string_view kOutOfBounds = "index out of bounds: the len is {} but the index is {}";

bool ends_with_any(std::string_view file, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) {
    return ends_with_ignoring_ascii_case(file, ending);
  });
}

// The last component of a path written either way.
std::string_view file_name(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

enum class FileKind : uint8_t { kShared, kRlib, kStatic, kExecutable, kUnknown };

FileKind kind_of_crate_type(std::string_view crate_type) {
  if (crate_type == "cdylib" || crate_type == "dylib" || crate_type == "proc-macro") {
    return FileKind::kShared;
  }
  if (crate_type == "rlib" || crate_type == "lib") return FileKind::kRlib;
  if (crate_type == "staticlib") return FileKind::kStatic;
  if (crate_type == "bin") return FileKind::kExecutable;
  return FileKind::kUnknown;
}

bool is_file_of_kind(std::string_view file, FileKind kind) {
  // Import libraries stand beside a DLL and are never what a crate type
  // builds; debug information neither.
  if (ends_with_any(file, {".dll.a", ".dll.lib", ".pdb"})) return false;
  switch (kind) {
    case FileKind::kShared: return ends_with_any(file, {".dll", ".so", ".dylib"});
    case FileKind::kRlib: return ends_with_any(file, {".rlib"});
    case FileKind::kStatic: return ends_with_any(file, {".a", ".lib"});
    case FileKind::kExecutable: {
      const std::string_view name = file_name(file);
      return ends_with_any(name, {".exe", ".wasm"}) || name.find('.') == std::string_view::npos;
    }
    case FileKind::kUnknown: break;
  }
  return false;
}

// The position of the first file that a crate type of this name builds.
std::optional<size_t> file_of_kind(const RecordList<std::string_view>& files,
                                   std::string_view crate_type) {
  const FileKind kind = kind_of_crate_type(crate_type);
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_file_of_kind(files[i], kind)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> file_for_crate_type(const ArtifactRecord& artifact,
                                                    std::string_view crate_type) {
  const RecordList<std::string_view>& types = artifact.target.crate_types;
  size_t i = 0;
  while (i < types.size() && types[i] != crate_type) ++i;
  if (i == types.size()) return std::nullopt;
  // Lists of different lengths are not parallel (import libraries and debug
  // files come along on Windows): the file is taken by what it is.
  if (types.size() != artifact.filenames.size()) {
    if (std::optional<size_t> at = file_of_kind(artifact.filenames, crate_type)) i = *at;
  }
  if (i >= artifact.filenames.size()) {
    fail(format_text(kOutOfBounds, {std::to_string(artifact.filenames.size()), std::to_string(i)}));
  }
  return artifact.filenames[i];
}

}  // namespace velmoor
