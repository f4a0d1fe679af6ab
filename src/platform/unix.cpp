// The system calls on Linux (glibc and musl) and macOS.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern "C" char** environ;
#endif

namespace velmoor::platform {
namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr size_t kChildReadChunk = 64 * 1024;

// strerror_r comes in two kinds: GNU's returns the text (which may or may
// not be in the buffer), XSI's (musl, macOS) fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) noexcept {
  return status == 0 ? buffer : nullptr;
}

char** host_environment() noexcept {
#if defined(__APPLE__)
  // A shared library on macOS cannot name `environ` itself.
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// The descriptor closed on every way out, errno kept.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) close_descriptor(old);
  }

 private:
  int fd_ = -1;
};

int64_t monotonic_ns() noexcept {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

ReadResult read_from(int fd, char* buffer, size_t size, bool unopened_is_end) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return ReadResult{static_cast<size_t>(n), 0, false};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EBADF && unopened_is_end) return ReadResult{};
    return ReadResult{0, error, error == EAGAIN || error == EWOULDBLOCK};
  }
}

// ---------------------------------------------------------------- child processes

// A started child that has not been waited for yet. Dropping it kills and
// reaps it, so no way out leaves a zombie.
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
Fd above_standard_streams(Fd fd) noexcept {
  if (fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// Both ends close-on-exec: the child sees only the ends dup'ed onto its
// standard streams. Sets errno when it fails.
bool make_pipe(Fd& read_end, Fd& write_end) noexcept {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd read_fd(fds[0]);
  Fd write_fd(fds[1]);
#else
  // No pipe2 here. Another thread's spawn may catch the ends between the
  // two calls; they carry nothing of the child's but its output, and the
  // child's own ends are closed when it execs.
  if (::pipe(fds) != 0) return false;
  Fd read_fd(fds[0]);
  Fd write_fd(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return false;
  }
#endif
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
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  return rc;
}

// Reads both pipes to their ends, whichever has data first. A failure
// leaves the rest unread.
std::optional<PipeFailure> drain(Fd& out_fd, Fd& err_fd, ChildExit& output) {
  struct Stream {
    Fd* fd;
    std::string* into;
    bool standard_error;
  };
  Stream streams[2] = {{&out_fd, &output.out, false}, {&err_fd, &output.err, true}};
  pollfd polls[2];
  for (;;) {
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (!*s.fd) continue;
      polls[count] = pollfd{s.fd->get(), POLLIN, 0};
      polled[count++] = &s;
    }
    if (count == 0) return std::nullopt;
    if (::poll(polls, count, -1) < 0) {
      if (errno == EINTR) continue;
      return PipeFailure{false, true, errno};
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      Stream& s = *polled[i];
      const size_t had = s.into->size();
      s.into->resize(had + kChildReadChunk);
      const ssize_t n = ::read(s.fd->get(), s.into->data() + had, kChildReadChunk);
      const int code = errno;
      s.into->resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n < 0) {
        if (code == EINTR || code == EAGAIN) continue;
        return PipeFailure{s.standard_error, false, code};
      }
      if (n == 0) s.fd->reset();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- errors

std::string error_message(int code) {
  char buffer[256];
  buffer[0] = '\0';
  const char* text = strerror_text(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return std::string(text);
}

std::string_view error_kind(int code) noexcept {
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case ENOMEM: return "OutOfMemory";
    case ENOSYS: return "Unsupported";
    default: return "Other";
  }
}

// ---------------------------------------------------------------- the host

void* open_host() noexcept { return ::dlopen(nullptr, RTLD_LAZY); }

void* find_host_symbol(void* host, const char* name, std::string& why) {
  ::dlerror();  // a stale message must not be taken for this lookup's
  void* address = ::dlsym(host, name);
  if (address != nullptr) return address;
  const char* text = ::dlerror();
  why = text != nullptr ? text : name;
  return nullptr;
}

void close_host(void* host) noexcept { ::dlclose(host); }

// ---------------------------------------------------------------- files

void close_descriptor(Descriptor descriptor) noexcept {
  const int saved = errno;
  // Never retried: Linux releases the descriptor even when close reports
  // EINTR, so a second close could hit a descriptor opened meanwhile by
  // another thread. Nothing else can be done about a failed close.
  (void)::close(static_cast<int>(descriptor));
  errno = saved;
}

std::variant<Descriptor, int> open_read_only(std::string_view path) {
  const std::string terminated(path);
  for (;;) {
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return Descriptor{fd};
    const int code = errno;
    if (code != EINTR) return code;
  }
}

Descriptor standard_input() noexcept { return STDIN_FILENO; }

ReadResult read_some(Descriptor descriptor, char* buffer, size_t size) noexcept {
  return read_from(static_cast<int>(descriptor), buffer, size, false);
}

ReadResult read_standard_input(char* buffer, size_t size) noexcept {
  return read_from(STDIN_FILENO, buffer, size, true);
}

bool wait_readable(Descriptor descriptor, int timeout_ms) noexcept {
  const int64_t deadline = monotonic_ns() + int64_t{timeout_ms} * 1'000'000;
  pollfd source{static_cast<int>(descriptor), POLLIN, 0};
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline - monotonic_ns(), 0);
    // Rounded up, so that a wait that times out has used all of its time.
    const int ready = ::poll(&source, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno == EINTR) continue;
    // Should poll itself fail, the wait becomes a plain pause, so that a
    // source that keeps saying "would block" is still retried only so often.
    timespec pause{static_cast<time_t>(left / 1'000'000'000),
                   static_cast<long>(left % 1'000'000'000)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return false;
  }
}

int write_standard_error(std::string_view text) noexcept {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// ---------------------------------------------------------------- memory

void* allocate_aligned(size_t size, size_t alignment) noexcept {
  void* memory = nullptr;
  if (::posix_memalign(&memory, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                       size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return memory;
}

void free_aligned(void* memory) noexcept { std::free(memory); }

// ---------------------------------------------------------------- environment

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---------------------------------------------------------------- child processes

ChildResult run_child(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return StartFailure{errno};
  }

  SpawnFileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return StartFailure{ENOMEM};
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, kNullDevice, O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  if (rc == 0) rc = reset_signals(attr);
  if (rc != 0) return StartFailure{rc};

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program, say) as the return value.
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                      host_environment());
  if (rc != 0) return StartFailure{rc};
  Child child(pid);

  // Only the child may hold the write ends, or the reads would never end.
  out_write.reset();
  err_write.reset();

  ChildExit output;
  if (std::optional<PipeFailure> failed = drain(out_read, err_read, output)) return *failed;
  auto waited = child.wait();
  if (waited.index() == 1) return StartFailure{std::get<1>(waited)};
  const int status = std::get<0>(waited);
  output.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

}  // namespace velmoor::platform
