#!/usr/bin/env bash
# The module file exports exactly one symbol, the registration entry, leaves
# no Node-API symbol for the host to resolve (every call goes through the
# table filled at load), and needs nothing beyond the C library at run time.
set -euo pipefail
module=$1
status=0

exported=$(nm -D --defined-only "$module" | awk '{print $3}')
if [ "$exported" != "napi_register_module_v1" ]; then
  echo "exported symbols other than napi_register_module_v1:"; echo "$exported"; status=1
fi

undefined=$(nm -D --undefined-only "$module" | awk '{print $2}')
if grep -E '^(napi_|node_api_)' <<<"$undefined"; then
  echo "Node-API symbols left for the host to resolve (above)"; status=1
fi
if grep -vE '@GLIBC_|^(_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__)$' <<<"$undefined"; then
  echo "undefined symbols from outside the C library (above)"; status=1
fi

needed=$(ldd "$module" | awk '{print $1}')
if grep -vE '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|/lib64/ld-linux-x86-64\.so\.2|ld-linux-x86-64\.so\.2)$' <<<"$needed"; then
  echo "run-time dependencies beyond the C runtime (above)"; status=1
fi

[ "$status" = 0 ] && echo "ok: one exported symbol, no dependency beyond the C runtime"
exit "$status"
