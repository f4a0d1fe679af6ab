// A child process run to completion with both output streams collected.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/os_error.h"

namespace velmoor {

struct ChildOutput {
  std::string out;
  std::string err;
  // Ended on its own with status 0.
  bool exited_ok = false;

  bool succeeded() const noexcept { return exited_ok; }
};

// Why the child could not be run. `nul_in_argument` marks an argument that
// cannot be passed at all; then no process was started and `error` is 0.
struct SpawnFailure {
  OsError error;
  bool nul_in_argument = false;
};

// Runs `program` (looked up through PATH when it names no directory) with
// `args` after argv[0], with standard input from the null device and the
// host's environment and working directory. Both output pipes are drained
// together so the child never blocks on a full one, then the child is
// waited for. Throws InternalFailure when a pipe cannot be read; the child
// is ended and waited for first.
std::variant<ChildOutput, SpawnFailure> run_child(const std::string& program,
                                                  const std::vector<std::string>& args);

}  // namespace velmoor
