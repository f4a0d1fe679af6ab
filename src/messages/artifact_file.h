// The output file of a compiler artifact for one of its crate types.
#pragma once

#include <optional>
#include <string_view>

#include "messages/records.h"

namespace velmoor {

// The file at the crate type's position in the artifact's file list. When
// the two lists differ in length (on Windows import libraries and debug
// files are listed too) the file is the first that the crate type builds,
// told by its name: a .dll, .so or .dylib for cdylib, dylib and proc-macro,
// the .rlib for rlib and lib, a .a or .lib for staticlib and a .exe, .wasm
// or extensionless file for bin, never an import library (.dll.a, .dll.lib)
// or a .pdb; where no file is of that kind the position counts after all.
// None when the artifact has no such crate type. Throws InternalFailure when
// the file list is shorter than the crate-type list at that position. The
// file is a view into the artifact.
std::optional<std::string_view> file_for_crate_type(const ArtifactRecord& artifact,
                                                    std::string_view crate_type);

}  // namespace velmoor
