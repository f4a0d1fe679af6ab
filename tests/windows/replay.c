/* A stand-in for a program on Windows, where a shell script cannot be run:
   NAME.exe writes the bytes of NAME.stdout and NAME.stderr, the files beside
   it, to its standard output and standard error (a missing file writes
   nothing), and exits with the number in NAME.status (0 when there is none).
   Its arguments, as the C runtime split its command line, go to NAME.argv
   in UTF-8, one a line. Copied under the name of the program it stands for,
   e.g. cargo.exe.
   Built with MinGW-w64 by the Windows lane. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

static wchar_t base[MAX_PATH + 16];

/* The file beside the program with `extension` for its ".exe". */
static HANDLE open_beside(const wchar_t* extension) {
  wchar_t name[MAX_PATH + 32];
  wcscpy(name, base);
  wcscat(name, extension);
  return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
}

static int copy_to(const wchar_t* extension, DWORD standard) {
  HANDLE in = open_beside(extension);
  if (in == INVALID_HANDLE_VALUE) return 0;
  HANDLE out = GetStdHandle(standard);
  char buffer[65536];
  DWORD got;
  int status = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) {
    DWORD at = 0;
    while (at < got) {
      DWORD wrote;
      if (!WriteFile(out, buffer + at, got - at, &wrote, NULL)) {
        status = 1;
        break;
      }
      at += wrote;
    }
    if (status != 0) break;
  }
  CloseHandle(in);
  return status;
}

static void record_arguments(int argc, wchar_t** argv) {
  wchar_t name[MAX_PATH + 32];
  wcscpy(name, base);
  wcscat(name, L".argv");
  HANDLE out = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (out == INVALID_HANDLE_VALUE) return;
  for (int i = 1; i < argc; ++i) {
    char bytes[4 * 32768];
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, bytes, sizeof bytes - 1, NULL, NULL);
    if (size <= 0) size = 1;
    bytes[size - 1] = '\n';
    DWORD wrote;
    WriteFile(out, bytes, (DWORD)size, &wrote, NULL);
  }
  CloseHandle(out);
}

int wmain(int argc, wchar_t** argv) {
  DWORD length = GetModuleFileNameW(NULL, base, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 120;
  if (length > 4 && _wcsicmp(base + length - 4, L".exe") == 0) base[length - 4] = L'\0';
  record_arguments(argc, argv);
  if (copy_to(L".stdout", STD_OUTPUT_HANDLE) != 0 || copy_to(L".stderr", STD_ERROR_HANDLE) != 0) {
    return 121;
  }
  HANDLE status_file = open_beside(L".status");
  if (status_file == INVALID_HANDLE_VALUE) return 0;
  char text[16] = {0};
  DWORD got = 0;
  ReadFile(status_file, text, sizeof text - 1, &got, NULL);
  CloseHandle(status_file);
  return atoi(text);
}
