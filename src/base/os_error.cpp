#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace velmoor {
namespace {

// The system's text, the number and the kind.
constexpr std::string_view kDisplay = "{} (os error {})";
constexpr std::string_view kDescribe = "{} (os error {}, kind {})";

}  // namespace

std::string OsError::message() const {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be into buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return std::string(text);
}

std::string_view OsError::kind() const {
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

std::string OsError::display() const {
  return format_text(kDisplay, {message(), std::to_string(code)});
}

std::string OsError::describe() const {
  return format_text(kDescribe, {message(), std::to_string(code), kind()});
}

}  // namespace velmoor
