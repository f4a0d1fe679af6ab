// Everything the module asks of the operating system, behind one interface.
// unix.cpp serves Linux (glibc and musl) and macOS, win.cpp serves Windows;
// the build compiles exactly one of them. Strings are UTF-8 on both sides of
// this header: converting to the system's own text (UTF-16 on Windows)
// happens inside.
//
// Error numbers are the system's own: errno values on unix, Win32 error
// codes (GetLastError) on Windows. Only this layer interprets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmoor::platform {

// ---------------------------------------------------------------- errors

// The system's text for an error number, e.g. "No such file or directory".
std::string error_message(int code);

// The kind of an error number, e.g. "NotFound"; "Other" when it has none.
std::string_view error_kind(int code) noexcept;

// ---------------------------------------------------------------- the host

// The process that loaded the module, for looking up the host's functions.
// Null when it cannot be had.
void* open_host() noexcept;

// The address of the host's function `name`, or null; then `why` holds the
// system loader's text for the failure.
void* find_host_symbol(void* host, const char* name, std::string& why);

// Gives back what open_host returned. The addresses found stay valid.
void close_host(void* host) noexcept;

// ---------------------------------------------------------------- files

// A file descriptor on unix, a HANDLE on Windows. kNoDescriptor is none.
using Descriptor = std::intptr_t;
inline constexpr Descriptor kNoDescriptor = -1;

// Closes a descriptor, leaving the thread's last error number as it was, so
// that a close on the way out of a failure keeps that failure's number.
void close_descriptor(Descriptor descriptor) noexcept;

// Opens a file for reading only: no creation, no truncation, not inherited
// by child processes. The path (which holds no NUL) is given to the system
// as it is. The descriptor, or the error number.
std::variant<Descriptor, int> open_read_only(std::string_view path);

// The process's standard input, shared by everyone and never closed here.
Descriptor standard_input() noexcept;

// What one read gave: `bytes` > 0 read, 0 for the end of input (which is
// also what an unopened standard input gives), or the failure's number.
struct ReadResult {
  std::size_t bytes = 0;
  int error = 0;
  // The failure means "nothing yet, try again later" (a source in
  // non-blocking mode).
  bool would_block = false;
};

// One read of at most `size` bytes. A read interrupted by a signal is
// repeated.
ReadResult read_some(Descriptor descriptor, char* buffer, std::size_t size) noexcept;

// The same from standard input, where a standard input that is not open
// reads as the end of input.
ReadResult read_standard_input(char* buffer, std::size_t size) noexcept;

// Waits until `descriptor` has something for the next read (bytes, its end
// or an error), for at most `timeout_ms` milliseconds. True when it is
// ready, false when the time ran out. Where readiness cannot be asked of the
// source, it is a plain pause of that length.
bool wait_readable(Descriptor descriptor, int timeout_ms) noexcept;

// Writes all of `text` to standard error, completing partial and
// interrupted writes. 0 on success (standard error not being open counts as
// success: the text is dropped), or the failure's number.
int write_standard_error(std::string_view text) noexcept;

// ---------------------------------------------------------------- memory

// Memory aligned to `alignment` (a power of two), or null. Given back with
// free_aligned only.
void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept;
void free_aligned(void* memory) noexcept;

// ---------------------------------------------------------------- environment

// The value of an environment variable, read now; none when it is not set.
// On unix the bytes are returned as they are; on Windows a value that
// cannot be written as UTF-8 counts as not set.
std::optional<std::string> environment_variable(const char* name);

// ---------------------------------------------------------------- child processes

// A child that ran to its end, with everything it wrote.
struct ChildExit {
  std::string out;
  std::string err;
  // Ended on its own with status 0.
  bool succeeded = false;
};

// The child could not be started, or waiting for it failed.
struct StartFailure {
  int error = 0;
};

// One of its output pipes could not be read; the child was ended and waited
// for before this was returned.
struct PipeFailure {
  bool standard_error = false;  // else standard output
  // Neither pipe: waiting for them failed.
  bool waiting = false;
  int error = 0;
};

using ChildResult = std::variant<ChildExit, StartFailure, PipeFailure>;

// Runs `program` with `args` after its own name, from the host's environment
// and working directory, with standard input from the null device and both
// output streams piped back. A program name without a directory in it is
// looked up through PATH (on Windows, with the extensions PATHEXT lists).
// Both pipes are read together, so the child never stalls on a full one;
// then the child is waited for. No string holds a NUL. No child outlives
// the call.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmoor::platform
