// The system calls on Windows. Text crosses into the system as UTF-16 and
// comes back as UTF-8; error numbers are Win32 error codes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace velmoor::platform {
namespace {

// Missing from MinGW's headers.
constexpr int kErrorDiskQuotaExceeded = 1295;

constexpr DWORD kPipeBufferSize = 64 * 1024;
// A read or write of at most this many bytes at once (the calls take a DWORD).
constexpr size_t kLargestTransfer = 1u << 30;
// How often a pipe is asked whether bytes have arrived, while waiting.
constexpr DWORD kPipePollMilliseconds = 5;

// A HANDLE closed on every way out.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset(HANDLE handle = nullptr) noexcept {
    HANDLE old = std::exchange(handle_, handle);
    if (old != nullptr && old != INVALID_HANDLE_VALUE) close_descriptor(to_descriptor(old));
  }
  static Descriptor to_descriptor(HANDLE handle) noexcept {
    return reinterpret_cast<Descriptor>(handle);
  }

 private:
  HANDLE handle_ = nullptr;
};

HANDLE to_handle(Descriptor descriptor) noexcept { return reinterpret_cast<HANDLE>(descriptor); }

int last_error() noexcept { return static_cast<int>(::GetLastError()); }

// UTF-8 to UTF-16, or none when the bytes are not UTF-8.
std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  return wide;
}

// UTF-16 to UTF-8, or none for a lone surrogate.
std::optional<std::string> narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::optional<std::wstring> wide_environment_variable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // Too small: `got` is the size needed, with the terminating NUL.
    if (got >= value.size()) {
      value.resize(got);
      continue;
    }
    value.resize(got);
    return value;
  }
}

bool is_standard_handle_missing(HANDLE handle) noexcept {
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

ReadResult read_handle(HANDLE handle, char* buffer, size_t size, bool missing_is_end) noexcept {
  if (missing_is_end && is_standard_handle_missing(handle)) return ReadResult{};
  DWORD got = 0;
  if (::ReadFile(handle, buffer, static_cast<DWORD>(std::min(size, kLargestTransfer)), &got,
                 nullptr)) {
    return ReadResult{got, 0, false};
  }
  const int error = last_error();
  switch (error) {
    // The writer of a pipe has gone, or a file ended: both are the end.
    case ERROR_BROKEN_PIPE:
    case ERROR_HANDLE_EOF:
      return ReadResult{};
    // A pipe in non-blocking mode with nothing in it yet.
    case ERROR_NO_DATA:
      return ReadResult{0, error, true};
    case ERROR_INVALID_HANDLE:
      if (missing_is_end) return ReadResult{};
      break;
    default:
      break;
  }
  return ReadResult{0, error, false};
}

// ---------------------------------------------------------------- child processes

constexpr const wchar_t* kDefaultPathExt = L".COM;.EXE;.BAT;.CMD";

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool names_directory(std::wstring_view program) {
  if (program.size() >= 2 && program[1] == L':') return true;
  return std::any_of(program.begin(), program.end(), is_separator);
}

// The extension of the last component, with its dot, or empty.
std::wstring_view extension_of(std::wstring_view path) {
  const size_t dot = path.find_last_of(L'.');
  if (dot == std::wstring_view::npos) return {};
  const size_t separator = path.find_last_of(L"/\\");
  if (separator != std::wstring_view::npos && separator > dot) return {};
  return path.substr(dot);
}

bool same_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A batch file is run by cmd.exe, whose reading of a command line is not
// the one the arguments are quoted for here: an argument could run commands
// of its own. Such programs are not started.
bool is_batch_file(std::wstring_view path) {
  const std::wstring_view extension = extension_of(path);
  return same_ignoring_case(extension, L".bat") || same_ignoring_case(extension, L".cmd");
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::wstring> split_list(std::wstring_view list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) end = list.size();
    std::wstring piece(list.substr(start, end - start));
    // A PATH entry may be quoted, for a folder with ';' in its name.
    piece.erase(std::remove(piece.begin(), piece.end(), L'"'), piece.end());
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// `base` itself when it is a file with an extension of its own, else `base`
// with the first PATHEXT extension that names a file; a file named exactly
// as given counts last, and only when it was named by its folder.
std::optional<std::wstring> with_extension(const std::wstring& base,
                                           const std::vector<std::wstring>& extensions,
                                           bool named_by_folder) {
  if (!extension_of(base).empty() && is_file(base)) return base;
  for (const std::wstring& extension : extensions) {
    std::wstring candidate = base + extension;
    if (is_file(candidate)) return candidate;
  }
  if (named_by_folder && is_file(base)) return base;
  return std::nullopt;
}

// PATHEXT without the batch files, which are never started.
std::vector<std::wstring> program_extensions() {
  std::vector<std::wstring> extensions =
      split_list(wide_environment_variable(L"PATHEXT").value_or(kDefaultPathExt));
  std::erase_if(extensions, [](const std::wstring& extension) { return is_batch_file(extension); });
  return extensions;
}

// The file that `program` names: as it is when it names a folder, else the
// first match in the folders of PATH, with the extensions of PATHEXT tried
// in turn. The error number when there is none.
std::variant<std::wstring, int> find_program(const std::wstring& program) {
  if (program.empty()) return static_cast<int>(ERROR_FILE_NOT_FOUND);
  const std::vector<std::wstring> extensions = program_extensions();
  std::optional<std::wstring> found;
  if (names_directory(program)) {
    found = with_extension(program, extensions, true);
  } else if (std::optional<std::wstring> path = wide_environment_variable(L"PATH")) {
    for (std::wstring& folder : split_list(*path)) {
      if (!is_separator(folder.back())) folder += L'\\';
      found = with_extension(folder + program, extensions, false);
      if (found) break;
    }
  }
  if (!found) return static_cast<int>(ERROR_FILE_NOT_FOUND);
  if (is_batch_file(*found)) return static_cast<int>(ERROR_BAD_EXE_FORMAT);
  return *found;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it is empty or holds a space, a tab or a quote; a quote is
// escaped with a backslash, and the backslashes before a quote (or before
// the closing quote) are doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A started child not waited for yet. Dropping it ends it and waits, so
// no way out leaves it running.
class Child {
 public:
  explicit Child(HANDLE process) noexcept : process_(process) {}
  ~Child() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code, or the error number of a wait that failed.
  std::variant<DWORD, int> wait() noexcept {
    Handle process = std::move(process_);
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::variant<DWORD, int>(std::in_place_index<1>, last_error());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return std::variant<DWORD, int>(std::in_place_index<1>, last_error());
    }
    return std::variant<DWORD, int>(std::in_place_index<0>, code);
  }

 private:
  Handle process_;
};

// The two ends of a pipe for one of the child's output streams: the
// module's end opened for overlapped reads, so that both pipes can be
// waited for at once; the child's end a plain handle that it inherits.
bool make_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[96];
    std::swprintf(name, std::size(name), L"\\\\.\\pipe\\velmoor-%lu-%u-%llu",
                  static_cast<unsigned long>(::GetCurrentProcessId()), counter.fetch_add(1),
                  static_cast<unsigned long long>(::GetTickCount64()));
    Handle server(::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                               FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                         PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 0, kPipeBufferSize, 0, nullptr));
    if (!server) {
      // Another pipe of that name: try the next one.
      if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;
      return false;
    }
    Handle client(::CreateFileW(name, GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client) return false;
    read_end = std::move(server);
    write_end = std::move(client);
    return true;
  }
  return false;
}

// An overlapped read of one pipe, in flight or done. A read still in flight
// when it goes is cancelled and waited for, since the system writes into
// its buffer until then.
class PipeReader {
 public:
  PipeReader(Handle& pipe, std::string& into, bool standard_error)
      : pipe_(pipe), into_(into), standard_error_(standard_error) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
    }
  }

  bool open() const noexcept { return !done_; }
  HANDLE event() const noexcept { return event_.get(); }

  bool start_up() {
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    buffer_ = std::make_unique<char[]>(kPipeBufferSize);
    return static_cast<bool>(event_);
  }

  // Starts the next read. False with `error` set when it failed.
  bool issue(int& error) {
    ::ResetEvent(event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buffer_.get(), kPipeBufferSize, nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      // Done at once or not: the event tells, and the result is taken then.
      pending_ = true;
      return true;
    }
    return finish_failed(last_error(), error);
  }

  // Takes the result of the read that signalled, then starts the next one.
  bool complete(int& error) {
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE);
    pending_ = false;
    if (!ok) return finish_failed(last_error(), error);
    into_.append(buffer_.get(), got);
    return issue(error);
  }

  bool standard_error() const noexcept { return standard_error_; }

 private:
  // The writer going away is the end of the stream, not a failure.
  bool finish_failed(int code, int& error) {
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      done_ = true;
      return true;
    }
    error = code;
    return false;
  }

  Handle& pipe_;
  std::string& into_;
  bool standard_error_;
  Handle event_;
  std::unique_ptr<char[]> buffer_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool done_ = false;
};

std::optional<PipeFailure> drain(Handle& out_pipe, Handle& err_pipe, ChildExit& output) {
  PipeReader readers[2] = {{out_pipe, output.out, false}, {err_pipe, output.err, true}};
  int error = 0;
  for (PipeReader& reader : readers) {
    if (!reader.start_up()) return PipeFailure{false, true, last_error()};
    if (!reader.issue(error)) return PipeFailure{reader.standard_error(), false, error};
  }
  for (;;) {
    HANDLE events[2];
    PipeReader* waited[2];
    DWORD count = 0;
    for (PipeReader& reader : readers) {
      if (!reader.open()) continue;
      events[count] = reader.event();
      waited[count++] = &reader;
    }
    if (count == 0) return std::nullopt;
    const DWORD signalled = ::WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (signalled >= WAIT_OBJECT_0 + count) return PipeFailure{false, true, last_error()};
    PipeReader& reader = *waited[signalled - WAIT_OBJECT_0];
    if (!reader.complete(error)) return PipeFailure{reader.standard_error(), false, error};
  }
}

// The attribute list that gives the child exactly the handles listed, and
// no other inheritable handle of the host's.
class InheritOnly {
 public:
  InheritOnly(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritOnly() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- errors

std::string error_message(int code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::optional<std::string> message;
  if (length > 0 && text != nullptr) {
    std::wstring_view view(text, length);
    // The system's texts end in a line break (and sometimes a space).
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    message = narrow(view);
  }
  if (text != nullptr) ::LocalFree(text);
  if (!message || message->empty()) return "Unknown error " + std::to_string(code);
  return *message;
}

std::string_view error_kind(int code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "NotFound";
    case ERROR_ACCESS_DENIED: return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return "AlreadyExists";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "BrokenPipe";
    case ERROR_INVALID_PARAMETER: return "InvalidInput";
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT: return "TimedOut";
    case ERROR_DIRECTORY: return "NotADirectory";
    case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
    case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
    case ERROR_CANT_RESOLVE_FILENAME: return "FilesystemLoop";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "StorageFull";
    case ERROR_SEEK_ON_DEVICE: return "NotSeekable";
    case kErrorDiskQuotaExceeded: return "FilesystemQuotaExceeded";
    case ERROR_FILE_TOO_LARGE: return "FileTooLarge";
    case ERROR_BUSY: return "ResourceBusy";
    case ERROR_POSSIBLE_DEADLOCK: return "Deadlock";
    case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
    case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return "InvalidFilename";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "OutOfMemory";
    case ERROR_CALL_NOT_IMPLEMENTED: return "Unsupported";
    default: return "Other";
  }
}

// ---------------------------------------------------------------- the host

// The running executable, node.exe under whatever name it was started: the
// Node-API functions are its exports. No reference is taken.
void* open_host() noexcept { return reinterpret_cast<void*>(::GetModuleHandleW(nullptr)); }

void* find_host_symbol(void* host, const char* name, std::string& why) {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(host), name);
  if (address != nullptr) return reinterpret_cast<void*>(address);
  why = std::string(name) + ": " + error_message(last_error());
  return nullptr;
}

void close_host(void*) noexcept {}

// ---------------------------------------------------------------- files

void close_descriptor(Descriptor descriptor) noexcept {
  const DWORD saved = ::GetLastError();
  (void)::CloseHandle(to_handle(descriptor));
  ::SetLastError(saved);
}

std::variant<Descriptor, int> open_read_only(std::string_view path) {
  std::optional<std::wstring> wide = widen(path);
  if (!wide) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  // Shared in every way, as files are on unix: a build may still be writing
  // the file, or replace it, while it is read.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return Handle::to_descriptor(handle);
}

Descriptor standard_input() noexcept {
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  return is_standard_handle_missing(handle) ? kNoDescriptor : Handle::to_descriptor(handle);
}

ReadResult read_some(Descriptor descriptor, char* buffer, size_t size) noexcept {
  return read_handle(to_handle(descriptor), buffer, size, false);
}

ReadResult read_standard_input(char* buffer, size_t size) noexcept {
  return read_handle(::GetStdHandle(STD_INPUT_HANDLE), buffer, size, true);
}

bool wait_readable(Descriptor descriptor, int timeout_ms) noexcept {
  HANDLE handle = to_handle(descriptor);
  const DWORD timeout = static_cast<DWORD>(std::max(timeout_ms, 0));
  switch (descriptor == kNoDescriptor ? FILE_TYPE_UNKNOWN : ::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      return true;
    case FILE_TYPE_CHAR:
      // A console's input handle is signalled when input waits.
      return ::WaitForSingleObject(handle, timeout) == WAIT_OBJECT_0;
    case FILE_TYPE_PIPE: {
      // A pipe cannot be waited for without a read of its own; it is asked
      // instead, until bytes are there, its writer has gone, or time is up.
      const ULONGLONG deadline = ::GetTickCount64() + timeout;
      for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
          return true;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return false;
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kPipePollMilliseconds)));
      }
    }
    default:
      ::Sleep(timeout);
      return false;
  }
}

int write_standard_error(std::string_view text) noexcept {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (is_standard_handle_missing(handle)) return 0;
  DWORD mode;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows text in its own code page unless it is given UTF-16.
    std::optional<std::wstring> wide;
    try {
      wide = widen(text);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (wide) {
      const wchar_t* p = wide->data();
      size_t left = wide->size();
      while (left > 0) {
        DWORD wrote = 0;
        if (!::WriteConsoleW(handle, p, static_cast<DWORD>(std::min(left, kLargestTransfer / 2)),
                             &wrote, nullptr)) {
          return last_error();
        }
        p += wrote;
        left -= wrote;
      }
      return 0;
    }
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD wrote = 0;
    if (!::WriteFile(handle, p, static_cast<DWORD>(std::min(left, kLargestTransfer)), &wrote,
                     nullptr)) {
      const int error = last_error();
      return error == ERROR_INVALID_HANDLE ? 0 : error;
    }
    p += wrote;
    left -= wrote;
  }
  return 0;
}

// ---------------------------------------------------------------- memory

void* allocate_aligned(size_t size, size_t alignment) noexcept {
  return ::_aligned_malloc(size == 0 ? 1 : size, std::max(alignment, sizeof(void*)));
}

void free_aligned(void* memory) noexcept { ::_aligned_free(memory); }

// ---------------------------------------------------------------- environment

std::optional<std::string> environment_variable(const char* name) {
  std::optional<std::wstring> wide_name = widen(name);
  if (!wide_name) return std::nullopt;
  std::optional<std::wstring> value = wide_environment_variable(wide_name->c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

// ---------------------------------------------------------------- child processes

ChildResult run_child(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::wstring> wide_program = widen(program);
  if (!wide_program) return StartFailure{ERROR_NO_UNICODE_TRANSLATION};
  std::variant<std::wstring, int> found = find_program(*wide_program);
  if (found.index() == 1) return StartFailure{std::get<1>(found)};
  const std::wstring& application = std::get<0>(found);

  std::wstring command_line;
  append_argument(command_line, *wide_program);
  for (const std::string& arg : args) {
    std::optional<std::wstring> wide = widen(arg);
    if (!wide) return StartFailure{ERROR_NO_UNICODE_TRANSLATION};
    append_argument(command_line, *wide);
  }

  Handle out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return StartFailure{last_error()};
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input) return StartFailure{last_error()};

  HANDLE given[3] = {null_input.get(), out_write.get(), err_write.get()};
  InheritOnly only(given, 3);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = given[0];
  startup.StartupInfo.hStdOutput = given[1];
  startup.StartupInfo.hStdError = given[2];
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (only.get() != nullptr) {
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.lpAttributeList = only.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
    return StartFailure{last_error()};
  }
  ::CloseHandle(started.hThread);
  Child child(started.hProcess);

  // Only the child may hold the write ends, or the reads would never end.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  ChildExit output;
  if (std::optional<PipeFailure> failed = drain(out_read, err_read, output)) return *failed;
  auto waited = child.wait();
  if (waited.index() == 1) return StartFailure{std::get<1>(waited)};
  output.succeeded = std::get<0>(waited) == 0;
  return output;
}

}  // namespace velmoor::platform
