// Whole-line writes to standard error, shared by progress lines and failure
// reports so that lines from different streams never interleave.
#pragma once

#include <string_view>

namespace velmoor {

// Writes all of `text` to standard error under one process-wide lock,
// without buffering, completing partial and interrupted writes. Returns 0 on
// success (standard error not being open counts as success: the text is
// dropped) or the error number of the write that failed.
int write_stderr(std::string_view text) noexcept;

}  // namespace velmoor
