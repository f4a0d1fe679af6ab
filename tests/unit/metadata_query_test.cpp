// query_metadata against stand-ins for the build tool (small scripts named
// through CARGO) and against the real cargo.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/owned_fd.h"
#include "metadata/metadata.h"
#include "metadata/process.h"

namespace velmoor {
namespace {

// Points the CARGO variable at a fixture script, runs a query and folds the result into one string
// to compare, so that a whole process run fits in one table row. The helpers come first: ScopedEnv
// and TempDir undo their change when they go out of scope, and the query helpers rest on them. The
// tests then move outwards, from the output of one run to the arguments and environment the child
// gets, its signals and descriptors, failures to start it, and what is left over afterwards. The
// last part builds a small workspace on disk and asks an installed cargo, or skips if there is
// none. Environment, signal mask and descriptors belong to the whole process or thread, so each
// test has to restore what it changes.
const std::string kFixtures = std::string(VELMOOR_SOURCE_DIR) + "/tests/fixtures/metadata/";

// Reads in binary, so the comparison sees the bytes as they were written. A file that cannot be
// opened gives an empty string, which then fails the caller's comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value means that the variable is to be absent during the test, which is not the same as
  // empty. Only the pointer to the name is kept, so the name must outlive the object; the callers
  // here pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the variable changes, because the pointer from getenv may no
    // longer hold the old text after setenv or unsetenv. When the variable was not set, old_ stays
    // empty and the destructor removes the variable again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, at a moment of its own.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/velmoor-metadata-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    char real[PATH_MAX];
    // RealCargoWorkspace compares paths reported by cargo with path() as plain text. Symbolic
    // links are resolved here because a linked /tmp could otherwise give one directory two
    // spellings. If realpath fails, the name from mkdtemp is used as it is.
    path_ = realpath(name, real) ? real : name;
  }
  // The exit status is dropped on purpose: a directory that cannot be removed does not fail the
  // test that used it.
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The variable stays set until the function returns, so it covers the whole query and is restored
// before the caller looks at the result. The joined path is a temporary that dies with its
// statement, by which time setenv has made its own copy.
MetadataResult query_with(const std::string& tool, std::optional<std::string> manifest = std::nullopt) {
  ScopedEnv cargo("CARGO", (kFixtures + tool).c_str());
  return query_metadata(manifest);
}

// Takes the result by value so that the error can be moved out. An unexpected success is recorded
// as a failure without stopping the test, and the default error returned then lets the caller's
// own checks run on.
MetadataError error_of(MetadataResult result) {
  if (auto* error = std::get_if<MetadataError>(&result)) return std::move(*error);
  ADD_FAILURE() << "the query succeeded";
  return MetadataError{};
}

// Both outcomes become one string, which lets a single table column hold either. The "error: "
// prefix keeps a rendered error apart from a directory.
std::string target_directory_of(const MetadataResult& result) {
  if (const auto* error = std::get_if<MetadataError>(&result)) return "error: " + error->render();
  return std::get<WorkspaceMetadata>(result).target_directory;
}

// Valgrind runs posix_spawn as a plain fork: a failed exec shows as a child
// exiting with 127 rather than as posix_spawn's error, and the child's signal
// state is valgrind's own.
bool under_valgrind() {
  // Valgrind loads its own vgpreload libraries into the program through LD_PRELOAD, so their name
  // in that variable gives it away. With the variable unset the answer is no.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// Each script stands for one shape of output, and the whole rendering of an error is compared, so
// a change of wording or of an offset shows up here.
TEST(QueryMetadata, OutputShapes) {
  struct Case {
    const char* tool;
    const char* want;  // target directory, or the rendering of the error
  };
  // The offsets count bytes. In the raw-stderr.sh row "bad " is 4 good bytes and \xff is one bad
  // byte, hence valid_up_to 4 and error_len 1. In the stderr-ends-inside-sequence.sh row "ab" is
  // good, and \xe2\x82 opens a three-byte sequence that the text ends without completing, so
  // valid_up_to is 2 and there is no length to give: none.
  const Case cases[] = {
      {"warnings-then-json.sh", "/host/target"},
      {"empty-line-then-json.sh", "/host/target"},
      {"crlf-json.sh", "/host/target"},
      {"indented-json.sh", "error: NoJsonLine"},
      {"no-json-line.sh", "error: NoJsonLine"},
      {"text-after-json.sh",
       "error: MetadataJson { message: \"trailing characters\", line: 1, column: 139 }"},
      {"missing-target-directory.sh",
       "error: MetadataJson { message: \"missing field `target_directory`\", line: 1, column: 88 }"},
      // The reply itself is fine: a bad byte on any line spoils the output.
      {"invalid-utf8-later.sh", "error: StdoutNotUtf8 { valid_up_to: 144, error_len: 1 }"},
      {"exit-101.sh",
       "error: ToolExitFailure { stderr: \"error: could not find `Cargo.toml` in `/w` or any "
       "parent directory\\n\" }"},
      // Whatever it printed on standard output, a killed tool has failed.
      {"killed-by-signal.sh", "error: ToolExitFailure { stderr: \"about to be killed\\n\" }"},
      {"raw-stderr.sh",
       "error: ToolExitFailureRawStderr { stderr: b\"bad \\xff byte\\tand \\\"quotes\\\"\\n\", "
       "valid_up_to: 4, error_len: 1 }"},
      {"stderr-ends-inside-sequence.sh",
       "error: ToolExitFailureRawStderr { stderr: b\"ab\\xe2\\x82\", valid_up_to: 2, error_len: none }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_directory_of(query_with(c.tool)), c.want) << c.tool;
  }
}

// The table above sees this error only through render(), which writes the newline as an escape.
// Here the stored text is checked, with its real newline at the end.
TEST(QueryMetadata, ToolExitFailureKeepsTheExactText) {
  MetadataError error = error_of(query_with("exit-101.sh"));
  EXPECT_EQ(error.kind, MetadataError::Kind::kToolExitFailure);
  EXPECT_EQ(error.text, "error: could not find `Cargo.toml` in `/w` or any parent directory\n");
}

// A pipe holds a limited amount. A parent that read one stream to its end before touching the
// other would wait for a child that is itself blocked on the full second pipe, so a regression
// here shows as a hang and not as a wrong value.
TEST(QueryMetadata, DrainsBothPipesAtOnce) {
  EXPECT_EQ(target_directory_of(query_with("large-output-both-pipes.sh")), "/host/target");
}

// The script writes down what it was given, and the test compares the complete record. An extra
// argument, a lost variable or another working directory would each change the text.
TEST(QueryMetadata, ArgumentsEnvironmentAndWorkingDirectory) {
  TempDir dir;
  // The script learns the place of its record from the environment, so a record that exists at all
  // shows that the variable reached the child.
  std::string record = dir.path() + "/record";
  ScopedEnv record_env("VELMOOR_TEST_RECORD", record.c_str());
  ScopedEnv mark("VELMOOR_TEST_MARK", "kept as it is");

  char cwd[PATH_MAX];
  // The expected directory is the test's own, since a query must leave the child where its parent
  // is.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string common = "cwd " + std::string(cwd) + "\nmark kept as it is\nstdin /dev/null\n";

  EXPECT_EQ(target_directory_of(query_with("recording-tool.sh")), "/host/target");
  EXPECT_EQ(read_file(record), "argc 4\narg metadata\narg --format-version\narg 1\narg --no-deps\n" + common);
  // The path contains a space and must arrive as one argument: four arguments plus --manifest-path
  // and the path make argc 6, where splitting at the space would make 7.
  EXPECT_EQ(target_directory_of(query_with("recording-tool.sh", "/w/a b/Cargo.toml")), "/host/target");
  EXPECT_EQ(read_file(record),
            "argc 6\narg metadata\narg --format-version\narg 1\narg --no-deps\n"
            "arg --manifest-path\narg /w/a b/Cargo.toml\n" + common);
}

// What Node.js does to its own process (SIGPIPE ignored, signals blocked in
// its threads, descriptors of its own) must not reach the child. Checked on
// programs started directly, without a shell that would tidy up for itself.
TEST(RunChild, StartsTheChildClean) {
  if (under_valgrind()) GTEST_SKIP() << "the child's signal state is valgrind's own";
  // An ignored signal stays ignored across exec, and a blocked one stays blocked, unless whoever
  // starts the child resets them. Both states are set up here so that the child would show them if
  // they leaked.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // Left open to exec on purpose: the child may see it, but never the
  // module's own pipe ends.
  int host_pipe[2];
  // The host's own pipe is the control for the listing below. It has no close-on-exec flag, so it
  // must turn up in the child, which proves that the listing can show an inherited pipe.
  ASSERT_EQ(pipe(host_pipe), 0);
  const OwnedFd host_read(host_pipe[0]);
  const OwnedFd host_write(host_pipe[1]);

  // /proc/self means the process that opens it, so grep reports its own signal state and ls its
  // own descriptors.
  auto signals = run_child("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  auto fds = run_child("ls", {"-l", "/proc/self/fd"});

  // Restored before the assertions that follow, because a failing ASSERT returns from the test at
  // once and would leave the later tests with a blocked SIGTERM and an ignored SIGPIPE.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(std::holds_alternative<ChildOutput>(signals));
  const std::string& status = std::get<ChildOutput>(signals).out;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored,
  // which no program on glibc notices; every other signal is at its default.
  size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status;
  // The label "SigIgn:" and its tab are 8 characters, so the hexadecimal mask starts at offset 8.
  uint64_t ignored = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  // Signal n is bit n-1 of the mask, so 32 and 33 are bits 31 and 32, together 0x180000000. An
  // ignored SIGPIPE, signal 13, would leave 0x1000 after the masking and fail here.
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << status;

  // Lines of `ls -l`: "... 2 -> pipe:[123]".
  ASSERT_TRUE(std::holds_alternative<ChildOutput>(fds));
  std::istringstream lines(std::get<ChildOutput>(fds).out);
  std::string line;
  bool saw_host_pipe = false;
  int module_pipes = 0;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    // The "total" line of ls has no arrow and names no descriptor.
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    // Steps back from the arrow to the space before the number. For "... 2 -> pipe:[123]" the
    // substring starts at "2", and atoi stops at the next space.
    int fd = std::atoi(line.substr(line.rfind(' ', arrow - 1) + 1).c_str());
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    }
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (target.rfind("pipe:", 0) != 0) continue;
    if (fd == 1 || fd == 2) {
      ++module_pipes;
      continue;
    }
    // An inherited descriptor has the same number in the parent, so it can be looked up here. If
    // the number is closed by now, or is marked close-on-exec, the child held something that was
    // not meant for it.
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && !(flags & FD_CLOEXEC)) << "the child holds " << line;
    saw_host_pipe = saw_host_pipe || fd == host_pipe[0] || fd == host_pipe[1];
  }
  // Standard output and standard error, and no third pipe end.
  EXPECT_EQ(module_pipes, 2);
  EXPECT_TRUE(saw_host_pipe);  // so the listing is the one we think it is
}

TEST(QueryMetadata, ProgramFromCargoOrPath) {
  TempDir dir;
  std::string record = dir.path() + "/record";
  ScopedEnv record_env("VELMOOR_TEST_RECORD", record.c_str());
  std::string cargo_in_path = dir.path() + "/cargo";
  // "$@" in quotes passes each argument on unsplit, so the recorded count stays true. The stream
  // is a temporary and closes at the end of the statement, so the script is complete before it is
  // run.
  std::ofstream(cargo_in_path) << "#!/bin/sh\nexec '" << kFixtures << "recording-tool.sh' \"$@\"\n";
  ASSERT_EQ(chmod(cargo_in_path.c_str(), 0755), 0);
  // The temporary directory comes first, so its cargo is found before one that is installed in
  // /usr/bin.
  ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
  ScopedEnv mark("VELMOOR_TEST_MARK", nullptr);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string recorded = "argc 4\narg metadata\narg --format-version\narg 1\narg --no-deps\ncwd " +
                               std::string(cwd) + "\nmark unset\nstdin /dev/null\n";

  {
    ScopedEnv cargo("CARGO", nullptr);
    EXPECT_EQ(target_directory_of(query_metadata(std::nullopt)), "/host/target");
    EXPECT_EQ(read_file(record), recorded);
  }
  {
    // Not UTF-8: not a program name to take, so "cargo" it is.
    unlink(record.c_str());
    ScopedEnv cargo("CARGO", "/nowhere/\xff");
    EXPECT_EQ(target_directory_of(query_metadata(std::nullopt)), "/host/target");
    // The earlier record was deleted, so this text can only come from the present run.
    EXPECT_EQ(read_file(record), recorded);
  }
  {
    // Read afresh on every call.
    ScopedEnv cargo("CARGO", (kFixtures + "exit-101.sh").c_str());
    // The cargo on PATH would have succeeded, so this failure also shows that CARGO goes before
    // PATH.
    EXPECT_EQ(error_of(query_metadata(std::nullopt)).kind, MetadataError::Kind::kToolExitFailure);
  }
}

TEST(QueryMetadata, ProcessIoFailures) {
  if (under_valgrind()) GTEST_SKIP() << "exec failures are not reported through valgrind's fork";
  {
    ScopedEnv cargo("CARGO", "/nonexistent/velmoor/cargo");
    MetadataError error = error_of(query_metadata(std::nullopt));
    EXPECT_EQ(error.kind, MetadataError::Kind::kProcessIo);
    EXPECT_EQ(error.os_error.code, ENOENT);
    EXPECT_EQ(error.render(),
              "ProcessIo { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  }
  {
    ScopedEnv path("PATH", "/nonexistent/velmoor");
    ScopedEnv cargo("CARGO", nullptr);
    // A search through PATH that finds nothing gives the same code as a full path that does not
    // exist.
    EXPECT_EQ(error_of(query_metadata(std::nullopt)).os_error.code, ENOENT);
  }
  {
    // An empty value is taken as it is: a program with no name.
    ScopedEnv cargo("CARGO", "");
    MetadataError error = error_of(query_metadata(std::nullopt));
    EXPECT_EQ(error.kind, MetadataError::Kind::kProcessIo);
    // Only a nonzero code is asked for, as the exact one is left to the system. The flag below
    // must stay false, since it marks the other kind of ProcessIo error, the one found in
    // NulInManifestPathStartsNothing.
    EXPECT_NE(error.os_error.code, 0);
    EXPECT_FALSE(error.nul_in_argument);
  }
  {
    // Not executable.
    ScopedEnv cargo("CARGO", (kFixtures + "minimal-reply.json").c_str());
    MetadataError error = error_of(query_metadata(std::nullopt));
    EXPECT_EQ(error.kind, MetadataError::Kind::kProcessIo);
    // The file exists but may not be executed, so the code is EACCES and not ENOENT.
    EXPECT_EQ(error.os_error.code, EACCES);
  }
}

TEST(QueryMetadata, NulInManifestPathStartsNothing) {
  TempDir dir;
  std::string record = dir.path() + "/record";
  ScopedEnv record_env("VELMOOR_TEST_RECORD", record.c_str());
  // The length is given because the literal has a NUL in it: 8 characters, the NUL, then 5 more
  // make 14. Without it the string would end at "/w/Cargo" and the test would check nothing.
  MetadataError error =
      error_of(query_with("recording-tool.sh", std::string("/w/Cargo\0.toml", 14)));
  EXPECT_EQ(error.kind, MetadataError::Kind::kProcessIo);
  EXPECT_TRUE(error.nul_in_argument);
  EXPECT_EQ(error.render(), "ProcessIo { kind: InvalidInput, message: \"nul byte found in provided data\" }");
  struct stat st;
  // The directory is new, so a record in it could only come from the script having run.
  EXPECT_NE(stat(record.c_str(), &st), 0) << "the tool ran";
}

// A host started with its standard streams closed: the pipes then land on
// descriptors 0 to 2 and must not be lost to the child's own redirections.
TEST(QueryMetadata, HostWithClosedStandardStreams) {
  // The statement runs in a process of its own, so the test runner keeps its streams. With
  // standard error closed no message could get out, so the verdict travels in the exit code, and
  // _exit leaves without running the exit handlers inherited from the runner.
  EXPECT_EXIT(
      {
        close(0);
        close(1);
        close(2);
        MetadataResult result = query_with("warnings-then-json.sh");
        bool parsed = std::holds_alternative<WorkspaceMetadata>(result) &&
                      std::get<WorkspaceMetadata>(result).target_directory == "/host/target";
        _exit(parsed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The count also takes in ".", ".." and the descriptor that opendir itself holds: with 0, 1 and 2
// open it gives 6. That surplus is the same on every call, so only differences between two counts
// mean anything.
size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(QueryMetadata, LeavesNoDescriptorOrChildBehind) {
  const char* tools[] = {"warnings-then-json.sh", "killed-by-signal.sh", "exit-101.sh", "raw-stderr.sh",
                         "invalid-utf8-later.sh", "text-after-json.sh", "large-output-both-pipes.sh",
                         "no-json-line.sh",       "minimal-reply.json",  "does-not-exist"};
  // Taken before the first query. Three rounds of eleven queries follow, 33 in all, so even a path
  // that loses a single descriptor each time raises the second count by 3.
  size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    for (const char* tool : tools) (void)query_with(tool);
    (void)query_with("warnings-then-json.sh", std::string("a\0b", 3));
  }
  EXPECT_EQ(open_descriptors(), before);
  int status;
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a process number for one that
  // ended but was never collected. Only a process with no children at all gets -1 with ECHILD, and
  // errno is cleared first so that an older value cannot pass for it.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(MetadataErrorRender, EscapesTheStandardErrorText) {
  MetadataError error;
  error.kind = MetadataError::Kind::kToolExitFailure;
  // The letter after each hexadecimal escape must not be a hexadecimal digit, or the compiler
  // would take it into the escape. The array length less one drops the final NUL but keeps the one
  // in the middle, where a plain assignment would stop.
  static const char kText[] = "a\\b\"c\td\re\nf\0g\x01h\x7fi\xc2\x85j\xe2\x80\xa8k \xc3\xa9 \xf0\x9f\xa6\x80";
  error.text.assign(kText, sizeof kText - 1);
  EXPECT_EQ(error.render(),
            "ToolExitFailure { stderr: \"a\\\\b\\\"c\\td\\re\\nf\\0g\\u{1}h\\u{7f}i\\u{85}j\\u{2028}k "
            "\xc3\xa9 \xf0\x9f\xa6\x80\" }");

  MetadataError stdout_error;
  stdout_error.kind = MetadataError::Kind::kStdoutNotUtf8;
  stdout_error.valid_up_to = 7;
  EXPECT_EQ(stdout_error.render(), "StdoutNotUtf8 { valid_up_to: 7, error_len: none }");

  MetadataError json_error;
  json_error.kind = MetadataError::Kind::kMetadataJson;
  json_error.text = "unknown variant `2031`, expected one of `2015`";
  json_error.line = 1;
  json_error.column = 12;
  EXPECT_EQ(json_error.render(),
            "MetadataJson { message: \"unknown variant `2031`, expected one of `2015`\", line: 1, column: 12 }");
}

// ---------------------------------------------------------------- the real cargo

std::string find_cargo() {
  // Follows the shell's rule for PATH, in which an empty entry means the current directory. The
  // usual place under HOME is tried only after that, and an empty result tells the caller to skip.
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string candidate = (dir.empty() ? "." : dir) + "/cargo";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    std::string candidate = std::string(home) + "/.cargo/bin/cargo";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void write_file(const std::string& path, const std::string& text) {
  // The path must contain a slash; everything before the last one is created as a directory. It is
  // put between single quotes for the shell, so it must not contain one itself.
  std::string dir = path.substr(0, path.rfind('/'));
  (void)std::system(("mkdir -p '" + dir + "'").c_str());
  std::ofstream(path) << text;
}

// Three members: a cdylib, a binary with registry-style and cfg-gated
// dependencies (not resolved under --no-deps, so nothing is fetched), and a
// -sys crate with a build script that depends on the first by path.
void make_workspace(const std::string& root) {
  write_file(root + "/Cargo.toml", "[workspace]\nmembers = [\"alpha\", \"beta\", \"gamma-sys\"]\nresolver = \"2\"\n");
  write_file(root + "/alpha/Cargo.toml",
             "[package]\nname = \"alpha\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
             "[lib]\ncrate-type = [\"cdylib\", \"rlib\"]\n"
             "[features]\ndefault = [\"fast\"]\nfast = []\n");
  // Cargo rejects a package in which it finds no target, so each member needs a source file,
  // however small.
  write_file(root + "/alpha/src/lib.rs", "pub fn a() {}\n");
  write_file(root + "/beta/Cargo.toml",
             "[package]\nname = \"beta\"\nversion = \"1.2.3-rc.1+build.5\"\nedition = \"2018\"\n"
             "[dependencies]\n"
             "alpha = { path = \"../alpha\", version = \"0.1\" }\n"
             "serde = { version = \"^1.0.100\", features = [\"derive\"], default-features = false }\n"
             "rand = { version = \"~0.8.5\", optional = true }\n"
             "log = \">=0.4, <0.5\"\n"
             "itoa = \"1.*\"\n"
             "[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n"
             "[target.'cfg(all(target_os = \"linux\", not(target_env = \"musl\")))'.dependencies]\n"
             "memchr = \"=2.5.0\"\n"
             "[target.x86_64-pc-windows-msvc.dependencies]\nwinapi = \"0.3\"\n"
             "[dev-dependencies]\ntempfile = \"3\"\n"
             "[build-dependencies]\ncc = \"1.0\"\n");
  write_file(root + "/beta/src/main.rs", "fn main() {}\n");
  write_file(root + "/gamma-sys/Cargo.toml",
             "[package]\nname = \"gamma-sys\"\nversion = \"0.0.1\"\nedition = \"2021\"\n"
             "build = \"build.rs\"\nlinks = \"gamma\"\n"
             "[dependencies]\nalpha = { path = \"../alpha\" }\n");
  write_file(root + "/gamma-sys/build.rs", "fn main() {}\n");
  write_file(root + "/gamma-sys/src/lib.rs", "\n");
}

TEST(QueryMetadata, RealCargoWorkspace) {
  std::string cargo = find_cargo();
  if (cargo.empty()) GTEST_SKIP() << "no cargo on this machine";
  TempDir dir;
  make_workspace(dir.path());
  ScopedEnv cargo_env("CARGO", cargo.c_str());

  // The root manifest and a member's manifest must both give the whole workspace, with the same
  // root and the same target directory.
  for (const char* manifest : {"/Cargo.toml", "/beta/Cargo.toml"}) {
    MetadataResult result = query_metadata(dir.path() + manifest);
    // The message after << is evaluated only when the assertion fails. That matters, because
    // std::get for the error would throw on a successful result.
    ASSERT_TRUE(std::holds_alternative<WorkspaceMetadata>(result)) << std::get<MetadataError>(result).render();
    const auto& metadata = std::get<WorkspaceMetadata>(result);
    EXPECT_EQ(metadata.target_directory, dir.path() + "/target") << manifest;
    EXPECT_EQ(metadata.workspace_root, dir.path());
    EXPECT_EQ(metadata.version, 1u);
    // With --no-deps cargo does not resolve the graph and writes null for it.
    EXPECT_FALSE(metadata.resolve.has_value());
    ASSERT_EQ(metadata.packages.size(), 3u);
    EXPECT_EQ(metadata.workspace_members.size(), 3u);

    // Looking packages up by name keeps the checks free of cargo's order. The pointers lead into
    // this round's result and must not outlive it.
    std::map<std::string, const PackageRecord*> by_name;
    for (const auto& package : metadata.packages) by_name[package.name] = &package;
    // Checked before the lookups below, since operator[] on a missing name would insert a null
    // pointer, which would then be dereferenced.
    ASSERT_TRUE(by_name.count("beta") && by_name.count("gamma-sys") && by_name.count("alpha"));
    const PackageRecord& beta = *by_name["beta"];
    EXPECT_EQ(beta.version.pre, "rc.1");
    EXPECT_EQ(beta.version.build, "build.5");
    EXPECT_EQ(beta.edition, TargetEdition::k2018);
    std::map<std::string, const DependencyRecord*> deps;
    for (const auto& dep : beta.dependencies) deps[dep.name] = &dep;
    ASSERT_EQ(deps.count("memchr"), 1u);
    ASSERT_TRUE(deps["memchr"]->target.has_value());
    EXPECT_TRUE(deps["memchr"]->target->is_cfg);
    ASSERT_TRUE(deps["winapi"]->target.has_value());
    EXPECT_FALSE(deps["winapi"]->target->is_cfg);
    // The requirement ">=0.4, <0.5" is two comparators, split at the comma.
    EXPECT_EQ(deps["log"]->req.comparators.size(), 2u);
    EXPECT_EQ(deps["cc"]->kind, "build");
    EXPECT_TRUE(deps["rand"]->optional);
    EXPECT_FALSE(deps["serde"]->uses_default_features);

    const PackageRecord& gamma = *by_name["gamma-sys"];
    ASSERT_EQ(gamma.targets.size(), 2u);
    // The library comes first and build.rs second, so the build script is at index 1.
    EXPECT_EQ(gamma.targets[1].kind, std::vector<std::string>{"custom-build"});
    EXPECT_EQ(by_name["alpha"]->targets[0].crate_types, (std::vector<std::string>{"cdylib", "rlib"}));
  }

  // A manifest path that leads nowhere is cargo's own failure, in its words.
  MetadataError error = error_of(query_metadata(dir.path() + "/nowhere/Cargo.toml"));
  EXPECT_EQ(error.kind, MetadataError::Kind::kToolExitFailure);
  // Looks only for the path, because the rest of the sentence is cargo's and may change between
  // releases.
  EXPECT_NE(error.text.find("nowhere"), std::string::npos) << error.text;
}

}  // namespace
}  // namespace velmoor
