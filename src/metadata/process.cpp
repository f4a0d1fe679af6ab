#include "metadata/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/failure.h"
#include "base/format.h"
#include "base/owned_fd.h"

extern "C" char** environ;

namespace velmoor {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

constexpr const char* kNullDevice = "/dev/null";

// The stream, and the error with its number and kind.
constexpr std::string_view kReadFailed = "failed to read the build tool's {}: {}";
constexpr std::string_view kStandardOutput = "standard output";
constexpr std::string_view kStandardError = "standard error";
// A failed wait for either pipe.
constexpr std::string_view kOutput = "output";

// A started child that has not been reaped yet. Dropping it (an exception
// while reading, say) kills and reaps it, so no path leaves a zombie.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The wait status, or the errno of a wait that failed. Waits for this pid
  // only: the host may reap its own children from a SIGCHLD handler.
  std::variant<int, int> wait() noexcept {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
    return std::variant<int, int>(std::in_place_index<0>, status);
  }

 private:
  pid_t pid_;
};

// Descriptors 0 to 2 may be closed in the host; a pipe end landing there
// would be overwritten by the child's own redirections. Sets errno when it
// fails.
OwnedFd above_standard_streams(OwnedFd fd) noexcept {
  if (fd.get() > 2) return fd;
  return OwnedFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// Both ends close-on-exec: the child sees only the ends dup'ed onto its
// standard streams. Sets errno when it fails.
bool make_pipe(OwnedFd& read_end, OwnedFd& write_end) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  OwnedFd read_fd(fds[0]);
  OwnedFd write_fd(fds[1]);
  read_end = above_standard_streams(std::move(read_fd));
  const int code = errno;
  write_end = above_standard_streams(std::move(write_fd));
  if (!read_end) errno = code;
  return read_end && write_end;
}

// A posix_spawn settings object, destroyed on every way out once its init
// has succeeded.
template <class T, int (*kInit)(T*), int (*kDestroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() noexcept { ok_ = kInit(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) kDestroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const noexcept { return ok_; }
  T* get() noexcept { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                     ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Node.js ignores SIGPIPE and its threads may block signals; an ignored
// disposition and the mask survive exec, so the child gets both reset.
int reset_signals(SpawnAttributes& attr) noexcept {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

[[noreturn]] void fail_read(std::string_view stream, int code) {
  fail(format_text(kReadFailed, {stream, OsError{code}.describe()}));
}

// Reads both pipes to their ends, whichever has data first.
void drain(OwnedFd& out_fd, OwnedFd& err_fd, ChildOutput& output) {
  struct Stream {
    OwnedFd* fd;
    std::string* into;
    std::string_view name;
  };
  Stream streams[2] = {{&out_fd, &output.out, kStandardOutput},
                       {&err_fd, &output.err, kStandardError}};
  pollfd polls[2];
  for (;;) {
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      polls[count] = pollfd{s.fd->get(), POLLIN, 0};
      polled[count++] = &s;
    }
    if (count == 0) return;
    if (::poll(polls, count, -1) < 0) {
      if (errno == EINTR) continue;
      fail_read(kOutput, errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      Stream& s = *polled[i];
      size_t had = s.into->size();
      s.into->resize(had + kReadChunk);
      ssize_t n = ::read(s.fd->get(), s.into->data() + had, kReadChunk);
      int code = errno;
      s.into->resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n < 0) {
        if (code == EINTR || code == EAGAIN) continue;
        fail_read(s.name, code);
      }
      if (n == 0) s.fd->reset();
    }
  }
}

}  // namespace

bool ChildOutput::succeeded() const noexcept {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::variant<ChildOutput, SpawnFailure> run_child(const std::string& program,
                                                  const std::vector<std::string>& args) {
  auto os_failure = [](int code) { return SpawnFailure{OsError{code}, false}; };

  if (program.find('\0') != std::string::npos) return SpawnFailure{OsError{0}, true};
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return SpawnFailure{OsError{0}, true};
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  OwnedFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return os_failure(errno);

  SpawnFileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return os_failure(ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, kNullDevice, O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  if (rc == 0) rc = reset_signals(attr);
  if (rc != 0) return os_failure(rc);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program, say) as the return value.
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return os_failure(rc);
  Child child(pid);

  // Only the child may hold the write ends, or the reads would never end.
  out_write.reset();
  err_write.reset();

  ChildOutput output;
  drain(out_read, err_read, output);
  auto waited = child.wait();
  if (waited.index() == 1) return os_failure(std::get<1>(waited));
  output.wait_status = std::get<0>(waited);
  return output;
}

}  // namespace velmoor
