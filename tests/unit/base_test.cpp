// The shared pieces: UTF-8 at its boundaries, the quoting forms byte for
// byte, descriptor ownership, and the texts of OS errors and failure
// reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/escape.h"
#include "base/failure.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/owned_fd.h"
#include "base/utf8.h"

namespace velmoor {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------- UTF-8

struct Utf8Case {
  // Shown through SCOPED_TRACE when a check fails, since the bytes themselves may not be
  // printable.
  const char* name;
  std::string_view bytes;
  bool valid;
  // Length in bytes of the longest valid start of the input, which for valid input is its whole
  // size. "\xc3\xa9\xe2\x82\xac\xff" gives 5: two bytes, then three, then the byte that cannot
  // start a character.
  size_t valid_up_to;
  // How many bytes the broken sequence takes up. It is empty in two cases that `valid` tells
  // apart: nothing is wrong, or the input ends inside a character that further bytes could still
  // complete. "\xe2\x82" is such a cut, while "\xe2\x82\x28" gives 2, because the third byte rules
  // the character out.
  std::optional<size_t> error_len;
};

// Cases sit on both sides of each limit in the encoding, so a range check that is off by one fails
// here. A second byte that is out of range for its lead byte counts against the lead alone:
// "\xed\xa0\x80", a surrogate, gives an error length of 1, not 3.
TEST(Utf8, CheckAtEveryBoundary) {
  // The last case puts its error behind 64 + 7 = 71 ASCII bytes, so a check that skips ASCII in
  // blocks still has to report the exact offset.
  const Utf8Case cases[] = {
      {"empty", "", true, 0, std::nullopt},
      {"ascii", "abc", true, 3, std::nullopt},
      {"U+007F, the last of one byte", "\x7f", true, 1, std::nullopt},
      {"U+0080, the first of two", "\xc2\x80", true, 2, std::nullopt},
      {"U+07FF, the last of two", "\xdf\xbf", true, 2, std::nullopt},
      {"U+0800, the first of three", "\xe0\xa0\x80", true, 3, std::nullopt},
      {"U+D7FF, below the surrogates", "\xed\x9f\xbf", true, 3, std::nullopt},
      {"U+E000, above the surrogates", "\xee\x80\x80", true, 3, std::nullopt},
      {"U+FFFF, the last of three", "\xef\xbf\xbf", true, 3, std::nullopt},
      {"U+10000, the first of four", "\xf0\x90\x80\x80", true, 4, std::nullopt},
      {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", true, 4, std::nullopt},
      {"U+110000, past the last code point", "\xf4\x90\x80\x80", false, 0, 1},
      {"U+13FFFF", "\xf4\xbf\xbf\xbf", false, 0, 1},
      {"lead byte F5", "\xf5\x80\x80\x80", false, 0, 1},
      {"lead byte FF", "\xff", false, 0, 1},
      {"overlong NUL", "\xc0\x80", false, 0, 1},
      {"overlong two bytes", "\xc1\xbf", false, 0, 1},
      {"overlong three bytes", "\xe0\x9f\xbf", false, 0, 1},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false, 0, 1},
      {"first surrogate", "\xed\xa0\x80", false, 0, 1},
      {"last surrogate", "\xed\xbf\xbf", false, 0, 1},
      {"stray continuation", "\x80", false, 0, 1},
      {"continuation after ascii", "a\xbf", false, 1, 1},
      {"bad second byte", "\xe2\x28\xa1", false, 0, 1},
      {"bad third byte", "\xe2\x82\x28", false, 0, 2},
      {"bad fourth byte", "\xf0\x9f\xa6\x28", false, 0, 3},
      {"ends after a lead byte", "\xc3", false, 0, std::nullopt},
      {"ends inside three bytes", "\xe2\x82", false, 0, std::nullopt},
      {"ends inside four bytes", "ab\xf0\x9f\xa6", false, 2, std::nullopt},
      {"bad after valid characters", "\xc3\xa9\xe2\x82\xac\xff", false, 5, 1},
      {"bad past the ascii fast path", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                                      "0123456\xc3(",
       false, 71, 1},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Check check = check_utf8(c.bytes);
    EXPECT_EQ(check.valid, c.valid);
    EXPECT_EQ(check.valid_up_to, c.valid_up_to);
    EXPECT_EQ(check.error_len, c.error_len);
    // The yes-or-no form has to agree with the detailed check on the same bytes, or callers of the
    // two would accept different input.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Only the first character of the view is decoded: "\xc3\xa9x" gives U+00E9 with length 2, and the
// x after it plays no part.
TEST(Utf8, DecodeGivesTheCodePointAndItsLength) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    int length;
  };
  // The NUL case needs the sv suffix. Built from a plain literal, the view would stop at the NUL
  // and be empty, and the case would no longer hold a character.
  const Case cases[] = {
      {"\0"sv, 0, 1},
      {"A", 0x41, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\xa6\x80", 0x1F980, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decode_utf8(c.bytes);
    EXPECT_EQ(got.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(got.length, c.length) << c.bytes;
  }
  // A length of 0 means that no character was decoded, and `bad` then says why: a count of broken
  // bytes, here 1 because F4 cannot be followed by 90.
  const Utf8Char bad = decode_utf8("\xf4\x90\x80\x80");
  EXPECT_EQ(bad.length, 0);
  EXPECT_EQ(bad.bad, 1);
  // These three bytes are a correct start of a four-byte character, so `bad` is 0: the input is
  // cut short, not malformed.
  const Utf8Char cut = decode_utf8("\xf0\x9f\xa6");
  EXPECT_EQ(cut.length, 0);
  EXPECT_EQ(cut.bad, 0);
}

TEST(Utf8, FloorCharBoundary) {
  // a, é (2 bytes), € (3), 🦀 (4), b
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x80" "b";
  // Indexed by the offset asked for. The characters start at 0, 1, 3, 6 and 10, and the text is 11
  // bytes long. Offset 5 lies inside the three-byte character and falls back to 3; offset 12 is
  // past the end and is brought down to 11.
  const size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (size_t at = 0; at < std::size(want); ++at) {
    EXPECT_EQ(floor_char_boundary(text, at), want[at]) << at;
  }
  // Never more than a character's tail back, whatever the bytes.
  EXPECT_EQ(floor_char_boundary("a\x80\x80\x80\x80\x80", 5), 2u);
}

// ---------------------------------------------------------------- quoting

struct QuotingCase {
  Quoting quoting;
  std::string_view text;
  // The complete result, with the delimiters that the form adds: double quotes, b and double
  // quotes, or backticks.
  std::string_view want;
};

TEST(Quoting, EveryFormByteForByte) {
  // Inputs with a NUL inside carry the sv suffix, or they would end at it. A literal is split
  // after a hex escape, as in "\x1f" "del", where the next letters are hex digits too: unsplit,
  // the escape would take in the d and the e.
  const QuotingCase cases[] = {
      // Rust's Debug form of a string.
      {Quoting::kDebug, "", R"("")"},
      {Quoting::kDebug, "plain text, spaces kept", R"("plain text, spaces kept")"},
      {Quoting::kDebug, "a\\b\"c\td\re\nf"sv, R"("a\\b\"c\td\re\nf")"},
      {Quoting::kDebug, "nul\0one\x01unit\x1f" "del\x7f"sv, R"("nul\0one\u{1}unit\u{1f}del\u{7f}")"},
      {Quoting::kDebug, "C1 \xc2\x80 \xc2\x85 \xc2\x9f", R"("C1 \u{80} \u{85} \u{9f}")"},
      {Quoting::kDebug, "shown \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x80",
       "\"shown \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x80\""},
      {Quoting::kDebug, "soft hyphen \xc2\xad, ALM \xd8\x9c, MVS \xe1\xa0\x8e",
       R"("soft hyphen \u{ad}, ALM \u{61c}, MVS \u{180e}")"},
      {Quoting::kDebug, "\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa0\xe2\x81\xaf",
       R"("\u{200b}\u{200f}\u{2028}\u{202e}\u{2060}\u{206f}")"},
      {Quoting::kDebug, "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xb0", "\"\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xb0\""},
      {Quoting::kDebug, "BOM \xef\xbb\xbf, \xef\xbf\xb9\xef\xbf\xbb, \xef\xbf\xbc",
       "\"BOM \\u{feff}, \\u{fff9}\\u{fffb}, \xef\xbf\xbc\""},
      {Quoting::kDebug, "\xef\xb7\x90\xef\xb7\xaf\xef\xb7\xb0", "\"\\u{fdd0}\\u{fdef}\xef\xb7\xb0\""},
      {Quoting::kDebug, "\xef\xbf\xbe\xef\xbf\xbf\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf",
       R"("\u{fffe}\u{ffff}\u{1fffe}\u{10ffff}")"},
      {Quoting::kDebug, "\xf3\xa0\x80\x81\xf3\xa0\xbf\xbf\xf3\xa1\x80\x80",
       "\"\\u{e0001}\\u{e0fff}\xf3\xa1\x80\x80\""},
      // Bytes that are not UTF-8.
      {Quoting::kDebug, "bad \xff byte", R"("bad \xff byte")"},
      {Quoting::kDebugBytes, "", R"(b"")"},
      {Quoting::kDebugBytes, "bad \xff byte\tand \"quotes\"\n", R"(b"bad \xff byte\tand \"quotes\"\n")"},
      {Quoting::kDebugBytes, "\xed\xa0\x80 \xc3\xa9", R"(b"\xed\xa0\x80 )" "\xc3\xa9\""},
      {Quoting::kDebugBytes, "\xe2\x28", R"(b"\xe2(")"},
      {Quoting::kDebugBytes, "ab\xe2\x82", R"(b"ab\xe2\x82")"},
      {Quoting::kDebugBytes, "\xc2\x85\0"sv, R"(b"\u{85}\0")"},
      // The JSON reader's messages: ASCII controls only.
      {Quoting::kMessage, "", R"("")"},
      {Quoting::kMessage, "a\\b\"c\td\re\nf"sv, R"("a\\b\"c\td\re\nf")"},
      {Quoting::kMessage, "nul\0one\x01unit\x1f del\x7f"sv, R"("nul\u{0}one\u{1}unit\u{1f} del\u{7f}")"},
      {Quoting::kMessage, "kept \xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf \xc3\xa9 \xff",
       "\"kept \xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf \xc3\xa9 \xff\""},
      // Paths: a NUL byte, nothing else.
      {Quoting::kPath, "", "``"},
      {Quoting::kPath, "/w/a b/Cargo.toml", "`/w/a b/Cargo.toml`"},
      {Quoting::kPath, "a\0b\0"sv, R"(`a\0b\0`)"},
      {Quoting::kPath, "\0"sv, R"(`\0`)"},
      {Quoting::kPath, "back\\slash \"quoted\" `tick`\n\t\x7f\xff",
       "`back\\slash \"quoted\" `tick`\n\t\x7f\xff`"},
  };
  for (const QuotingCase& c : cases) {
    EXPECT_EQ(quoted(c.text, c.quoting), c.want) << static_cast<int>(c.quoting) << ": " << c.text;
    // Text already in the string has to survive, which an append that assigned or cleared its
    // target would fail.
    std::string appended = "head ";
    append_quoted(appended, c.text, c.quoting);
    EXPECT_EQ(appended, "head " + std::string(c.want));
  }
}

// The path is 4 MiB (1 << 22 bytes) with one NUL far from either end, so a length limit, or a copy
// that stops at the NUL, shows up as a wrong size.
TEST(Quoting, ALongPathIsCopiedWhole) {
  std::string path(1 << 22, 'p');
  path[12345] = '\0';
  const std::string got = quoted(path, Quoting::kPath);
  // Three bytes more than the path: two backticks, and one because the single NUL byte becomes the
  // two characters \0. A wrong size ends the test here, before the long strings are compared.
  ASSERT_EQ(got.size(), path.size() + 3);
  EXPECT_EQ(got, "`" + path.substr(0, 12345) + "\\0" + path.substr(12346) + "`");
}

// ---------------------------------------------------------------- patterns

TEST(FormatText, FillsThePlaceholdersInOrder) {
  EXPECT_EQ(format_text("a {} b {} c", {"1", "22"}), "a 1 b 22 c");
  EXPECT_EQ(format_text("{}{}", {"x", "y"}), "xy");
  EXPECT_EQ(format_text("no placeholder", {}), "no placeholder");
  EXPECT_EQ(format_text("", {}), "");
  // An empty value still uses up its placeholder.
  EXPECT_EQ(format_text("{}", {""}), "");
  // Values are not looked into, and braces that are not a pair stay.
  EXPECT_EQ(format_text("S { a: {}, b: {} }", {"{}", "}{"}), "S { a: {}, b: }{ }");
  // A placeholder without a value stays; a value without one is left out.
  EXPECT_EQ(format_text("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(format_text("just {}", {"one", "two"}), "just one");
}

// ---------------------------------------------------------------- descriptors

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Gives the ownership tests a real descriptor to hold. The caller owns the result.
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, ClosesWhatItHoldsOnceAndOnlyThat) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    // The inner scope ends the owner's life, so the check after it sees what the destructor did.
    OwnedFd owned(fd);
    EXPECT_TRUE(owned);
    EXPECT_EQ(owned.get(), fd);
  }
  // Asks about the descriptor's number, which the system may give out again. The answer holds only
  // while nothing opens another descriptor between the close and this check.
  EXPECT_FALSE(is_open(fd));

  OwnedFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);

  fd = open_null();
  OwnedFd given(fd);
  // After release() the test owns the descriptor. The reset() that follows must find nothing to
  // close, and the test closes the descriptor itself at the end.
  const int released = given.release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(given);
  given.reset();
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(OwnedFd, MovingHandsTheDescriptorOver) {
  const int first = open_null();
  const int second = open_null();
  OwnedFd a(first);
  OwnedFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);

  OwnedFd c(second);
  c = std::move(b);  // the descriptor c held is closed
  EXPECT_FALSE(is_open(second));
  EXPECT_TRUE(is_open(first));
  EXPECT_EQ(c.get(), first);
  // Moving through a second name makes c both source and target. An assignment that closed the
  // descriptor it held before taking over the other's would close `first` here, or lose it.
  OwnedFd& same = c;
  c = std::move(same);
  EXPECT_TRUE(is_open(first));

  c.reset();
  EXPECT_FALSE(is_open(first));
  EXPECT_FALSE(c);
}

TEST(OwnedFd, ClosingKeepsErrno) {
  OwnedFd owned(open_null());
  // Set after the open, which may change errno itself, so that only the close stands between this
  // value and the check.
  errno = ENOSPC;
  owned.reset();
  EXPECT_EQ(errno, ENOSPC);
  // A descriptor that is no longer open fails to close; errno is kept too.
  OwnedFd stale(1000);
  // The case rests on 1000 not being open: otherwise the close would succeed and the failing path
  // would go untested. The question itself sets errno to EBADF, so errno is set again after it.
  ASSERT_FALSE(is_open(1000));
  errno = EACCES;
  stale.reset();
  EXPECT_EQ(errno, EACCES);
}

// ---------------------------------------------------------------- texts

TEST(OsError, TextsNumberAndKind) {
  // The three forms build on one another: the system's text alone, then the number, then the
  // number and the kind. The numbers and wording are those of Linux.
  EXPECT_EQ(OsError{ENOENT}.message(), "No such file or directory");
  EXPECT_EQ(OsError{ENOENT}.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{ENOENT}.describe(), "No such file or directory (os error 2, kind NotFound)");
  EXPECT_EQ(OsError{EACCES}.describe(), "Permission denied (os error 13, kind PermissionDenied)");
  EXPECT_EQ(OsError{EPERM}.kind(), "PermissionDenied");
  EXPECT_EQ(OsError{EAGAIN}.kind(), "WouldBlock");
  EXPECT_EQ(OsError{EISDIR}.describe(), "Is a directory (os error 21, kind IsADirectory)");
  // An error number without a kind name of its own falls back to "Other".
  EXPECT_EQ(OsError{EOVERFLOW}.kind(), "Other");
}

// The kind names are shown in failure texts; each is written out here once
// more, so that a slip in either place shows.
TEST(OsError, EveryKindName) {
  // EPERM and EACCES share one kind. The last two rows cover the fallback, for a real error number
  // without a kind and for 0, which is no error.
  const std::pair<int, std::string_view> kinds[] = {
      {ENOENT, "NotFound"},
      {EPERM, "PermissionDenied"},
      {EACCES, "PermissionDenied"},
      {ECONNREFUSED, "ConnectionRefused"},
      {ECONNRESET, "ConnectionReset"},
      {ECONNABORTED, "ConnectionAborted"},
      {ENOTCONN, "NotConnected"},
      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {EPIPE, "BrokenPipe"},
      {EEXIST, "AlreadyExists"},
      {EAGAIN, "WouldBlock"},
      {EINVAL, "InvalidInput"},
      {ETIMEDOUT, "TimedOut"},
      {EINTR, "Interrupted"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EROFS, "ReadOnlyFilesystem"},
      {ELOOP, "FilesystemLoop"},
      {ESTALE, "StaleNetworkFileHandle"},
      {ENOSPC, "StorageFull"},
      {ESPIPE, "NotSeekable"},
      {EDQUOT, "FilesystemQuotaExceeded"},
      {EFBIG, "FileTooLarge"},
      {EBUSY, "ResourceBusy"},
      {ETXTBSY, "ExecutableFileBusy"},
      {EDEADLK, "Deadlock"},
      {EXDEV, "CrossesDevices"},
      {EMLINK, "TooManyLinks"},
      {ENAMETOOLONG, "InvalidFilename"},
      {E2BIG, "ArgumentListTooLong"},
      {ENOMEM, "OutOfMemory"},
      {ENOSYS, "Unsupported"},
      {EOVERFLOW, "Other"},
      {0, "Other"},
  };
  for (const auto& [code, kind] : kinds) EXPECT_EQ(OsError{code}.kind(), kind) << code;
  // The constant repeats a name that kind() also gives for EINVAL, so the two must stay the same
  // text.
  EXPECT_EQ(kInvalidInputKind, "InvalidInput");
}

// Everything written to descriptor 2 while it lives.
class StderrCapture {
 public:
  // Members are initialized in the order they are declared, and the body runs last, so the real
  // descriptor 2 is duplicated before dup2 replaces it. The target is a file in memory, so the
  // writer does not wait for a reader as it could with a pipe.
  StderrCapture() : file_(::memfd_create("velmoor-base-stderr", MFD_CLOEXEC)), saved_(::dup(2)) {
    ::dup2(file_.get(), 2);
  }
  // The body runs before the members are destroyed, so saved_ is still open when descriptor 2 is
  // put back. Both owned descriptors are closed after that.
  ~StderrCapture() { ::dup2(saved_.get(), 2); }

  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Descriptor 2 is a duplicate of file_, so the two share one file offset. pread takes its own
    // offset and leaves the shared one alone; a plain read would begin where the last write ended.
    // 5000 bytes would arrive as 4096 and then 904, and a result of 0 or an error ends the loop.
    for (off_t at = 0; (n = ::pread(file_.get(), buffer, sizeof buffer, at)) > 0; at += n) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  // Holds the captured bytes and stays readable while descriptor 2 also refers to it.
  OwnedFd file_;
  OwnedFd saved_;
};

TEST(Failure, IsReportedWhereItIsRaised) {
  // Both strings are declared outside the capture's scope, so they can be compared once standard
  // error is back in place.
  std::string reported;
  std::string text;
  {
    StderrCapture capture;
    try {
      fail("it broke", SourceLocation{"src/x.cpp", 42});
    } catch (const InternalFailure& failure) {
      text = failure.text();
      EXPECT_STREQ(failure.where().file, "src/x.cpp");
      EXPECT_EQ(failure.where().line, 42u);
    }
    // Never thrown, yet its line is expected below: constructing the failure is what writes the
    // report. With an empty text, the colon and space after the line number are left out too.
    InternalFailure silent("", SourceLocation{"src/y.cpp", 7});
    // Has to be read while the capture lives, since its file goes away with it.
    reported = capture.text();
  }
  EXPECT_EQ(text, "it broke");
  EXPECT_EQ(reported,
            "velmoor: internal failure at src/x.cpp:42: it broke\n"
            "velmoor: internal failure at src/y.cpp:7\n");
}

// EXPECT_DEATH runs the call in a child process and matches what that process wrote to standard
// error. The anchors at both ends make this one line the whole of the output. GoogleTest runs
// suites whose names end in DeathTest ahead of the others.
TEST(FailureDeathTest, FatalReportsAndAborts) {
  EXPECT_DEATH(fatal("gone", SourceLocation{"src/z.cpp", 9}), "^velmoor: fatal error at src/z.cpp:9: gone\n$");
}

}  // namespace
}  // namespace velmoor
