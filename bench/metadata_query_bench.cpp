// What query_metadata adds to one run of the metadata command: the same
// cargo command started bare (posix_spawn, output to /dev/null, waitpid)
// against query_metadata (pipes drained, reply parsed), on one small real
// workspace, interleaved so that a drifting machine hurts both alike.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/metadata.h"

// Handed to posix_spawn, so the bare child inherits this process's environment, including the
// CARGO value set in main.
extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Looks through PATH in order, then in the home directory's .cargo/bin. Returns an empty string if
// no executable candidate turns up.
std::string find_cargo() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream all(path);
    std::string dir;
    while (std::getline(all, dir, ':')) dirs.push_back(dir);
  }
  if (const char* home = std::getenv("HOME")) dirs.push_back(std::string(home) + "/.cargo/bin");
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/cargo";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Returns true only when cargo started, exited normally and gave status 0; death by a signal
// counts as failure.
bool bare_run(const std::string& cargo, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The array borrows its pointers from cargo and args, which must stay alive and unchanged until
  // the spawn returns.
  argv.push_back(const_cast<char*>(cargo.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, cargo.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status;
  // A wait interrupted by a signal returns -1 and is simply tried again, so that the child is
  // reaped before the clock stops.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Works on its own copy, as sorting reorders the samples. For an even count it takes the upper of
// the two middle values: with 40 samples, index 20, the 21st smallest.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main() {
  std::string cargo = find_cargo();
  if (cargo.empty()) {
    std::printf("metadata query: cargo not found; skipped\n");
    return 0;
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/velmoor-query-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  std::string dir = dir_template;
  std::string manifest = dir + "/Cargo.toml";
  // The temporary stream closes at the end of the statement, so the manifest is on disk before
  // cargo reads it. The empty workspace table makes the package its own root and keeps cargo from
  // searching parent directories.
  std::ofstream(manifest) << "[package]\nname = \"bench-lib\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                             "[lib]\ncrate-type = [\"cdylib\"]\n[workspace]\n";
  (void)std::system(("mkdir -p '" + dir + "/src' && : > '" + dir + "/src/lib.rs'").c_str());
  setenv("CARGO", cargo.c_str(), 1);

  const std::vector<std::string> args = {"metadata", "--format-version", "1", "--no-deps",
                                         "--manifest-path", manifest};
  auto query = [&] {
    velmoor::MetadataResult result = velmoor::query_metadata(manifest);
    return std::holds_alternative<velmoor::WorkspaceMetadata>(result);
  };
  // Both ways must succeed once before anything is timed, since the timed loop ignores their
  // results.
  if (!query() || !bare_run(cargo, args)) {
    std::fprintf(stderr, "metadata query: cargo metadata failed on %s\n", manifest.c_str());
    return 1;
  }
  for (int i = 0; i < 5; ++i) {  // warm the file cache
    query();
    bare_run(cargo, args);
  }

  const int rounds = std::getenv("VELMOOR_BENCH_ROUNDS") ? std::atoi(std::getenv("VELMOOR_BENCH_ROUNDS")) : 40;
  std::vector<double> bare_ms, query_ms;
  for (int i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      // The order swaps each round: query first when i is even, bare first when it is odd, so
      // neither always gains from running second.
      bool run_query = (which == 0) == (i % 2 == 0);
      auto t0 = Clock::now();
      if (run_query) {
        query();
      } else {
        bare_run(cargo, args);
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (run_query ? query_ms : bare_ms).push_back(ms);
    }
  }
  (void)std::system(("rm -rf '" + dir + "'").c_str());

  double mb = median(bare_ms);
  double mq = median(query_ms);
  std::printf("bare cargo metadata (posix_spawn, output to /dev/null)  median %.2f ms over %d runs\n", mb, rounds);
  std::printf("query_metadata (pipes, parse)                           median %.2f ms over %d runs\n", mq, rounds);
  // With medians of 21 ms and 20 ms this prints a ratio of 1.050 and an overhead of 5.0%.
  std::printf("ratio query_metadata/bare %.3f (overhead %.1f%%)\n", mq / mb, (mq / mb - 1) * 100);
  return 0;
}
