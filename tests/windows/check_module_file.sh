#!/usr/bin/env bash
# The win32-x64 module file: a PE DLL for x64 that exports exactly one
# symbol, the registration entry, and imports from system DLLs alone (the C
# and C++ runtimes linked in; no node.exe import, since the host's functions
# are looked up at load).
#   check_module_file.sh MODULE
set -euo pipefail
module=$1
status=0
headers=$(x86_64-w64-mingw32-objdump -p "$module")

if ! x86_64-w64-mingw32-objdump -f "$module" | grep -q 'file format pei-x86-64' ||
   ! grep -qE '^Magic[[:space:]]+020b' <<<"$headers"; then
  echo "not a 64-bit x64 PE file"; status=1
fi
# The DLL flag (0x2000) among the file characteristics.
characteristics=$(sed -n 's/^Characteristics[[:space:]]*0x//p' <<<"$headers" | head -n 1)
if [ -z "$characteristics" ] || [ $((0x$characteristics & 0x2000)) = 0 ]; then
  echo "not a DLL"; status=1
fi

exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if [ "$exported" != "napi_register_module_v1" ]; then
  echo "exported symbols other than napi_register_module_v1:"; echo "$exported"; status=1
fi

# The DLLs every Windows has; anything else (libstdc++-6.dll,
# libwinpthread-1.dll, node.exe) would be missing where the module is used.
imported=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
if grep -viE '^(kernel32|msvcrt|advapi32|ntdll|user32|ws2_32|bcrypt|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imported"; then
  echo "DLLs imported that are not the system's (above)"; status=1
fi
exit "$status"
