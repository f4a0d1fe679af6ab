#!/usr/bin/env bash
# The module file exports exactly one symbol, the registration entry, leaves
# no Node-API symbol for the host to resolve (every call goes through the
# table filled at load), needs nothing beyond the C library at run time, and
# asks for no glibc symbol version newer than 2.17, which every system that
# runs an official Node.js binary has. A module for musl needs musl's C
# library alone and asks for no symbol version at all. Works on a module of
# any Linux prebuilt platform, whatever the machine running the check.
#   check_module_file.sh MODULE
set -euo pipefail
module=$1
status=0
baseline=2.17
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
musl=0
grep -qE '^libc(\.musl-[a-z0-9_]+\.so\.1|\.so)$' <<<"$needed" && musl=1
machine=$(readelf -h "$module" | awk -F: '/Machine/ { gsub(/^ +/, "", $2); print ($2 ~ /AArch64/) ? "aarch64" : ($2 ~ /X86-64/) ? "x86_64" : $2 }')

exported=$(nm -D --defined-only "$module" | awk '{print $3}')
if [ "$exported" != "napi_register_module_v1" ]; then
  echo "exported symbols other than napi_register_module_v1:"; echo "$exported"; status=1
fi

undefined=$(nm -D --undefined-only "$module" | awk '{print $2}')
if grep -E '^(napi_|node_api_)' <<<"$undefined"; then
  echo "Node-API symbols left for the host to resolve (above)"; status=1
fi
if [ "$musl" = 0 ] && grep -vE '@GLIBC_|^(_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__)$' <<<"$undefined"; then
  echo "undefined symbols from outside the C library (above)"; status=1
fi

# The symbol versions asked for, one symbol a line: "GLIBC_2.14 memcpy".
versions=$(objdump -T "$module" | awk '$0 ~ /\*UND\*/ { for (i = 1; i < NF; i++) if ($i ~ /^\(?[A-Z]+_[0-9.]+\)?$/) { gsub(/[()]/, "", $i); print $i, $NF } }')
if [ "$musl" = 1 ] && [ -n "$versions" ]; then
  echo "$versions"; echo "symbol versions asked for by a module for musl (above), which has none"; status=1
elif [ -n "$versions" ] && grep -vE '^GLIBC_' <<<"$versions"; then
  echo "symbol versions of a library other than glibc (above): the C++ runtime must be linked in"; status=1
fi
too_new=$({ grep -E '^GLIBC_' <<<"$versions" || true; } | while read -r version symbol; do
  number=${version#GLIBC_}
  if [ "$(printf '%s\n%s\n' "$number" "$baseline" | sort -V | tail -n 1)" != "$baseline" ]; then
    echo "$symbol needs $version"
  fi
done)
if [ -n "$too_new" ]; then
  echo "$too_new"; echo "symbols newer than GLIBC_$baseline (above)"; status=1
fi

# The libraries named as needed, then, when the module is for this machine,
# what the loader really maps for it.
# musl's loader, where this machine has it, maps the module and resolves
# every symbol it needs.
if [ "$musl" = 1 ]; then
  allowed='^(libc\.so|libc\.musl-(x86_64|aarch64)\.so\.1|/lib/ld-musl-(x86_64|aarch64)\.so\.1)$'
  loader=/lib/ld-musl-$machine.so.1
  if [ -x "$loader" ] && [ "$(uname -m)" = "$machine" ]; then
    if ! mapped=$("$loader" --list "$module" 2>&1); then
      echo "$mapped"; echo "musl's loader does not load the module (above)"; status=1
    fi
    needed+=$'\n'$(awk '{print $1}' <<<"$mapped")
  fi
else
  allowed='^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|(/lib64/|/lib/)?ld-linux-(x86-64\.so\.2|aarch64\.so\.1))$'
  if [ "$(uname -m)" = "$machine" ]; then
    needed+=$'\n'$(ldd "$module" | awk '{print $1}')
  fi
fi
if grep -vE "$allowed" <<<"$needed"; then
  echo "run-time dependencies beyond the C runtime (above)"; status=1
fi

if [ "$status" = 0 ]; then
  if [ "$musl" = 1 ]; then
    echo "ok: one exported symbol, no dependency beyond musl's C library, no symbol versions"
  else
    echo "ok: one exported symbol, no dependency beyond the C runtime, nothing newer than GLIBC_$baseline"
  fi
fi
exit "$status"
