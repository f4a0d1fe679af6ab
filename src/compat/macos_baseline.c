/* Keeps the module loadable on macOS releases older than the C++ runtime it
   was built with.

   The C++ runtime linked into the macOS x64 module is built for macOS 11,
   and its exception allocation calls aligned_alloc, which macOS has only
   since 10.15: on an older release the module would not load at all. The
   name is defined here instead, local to the module, so that every
   reference to it inside the module lands here, on posix_memalign, which
   every macOS has. Where the module is built for 10.15 or later the file is
   empty and the system's own function serves. */
#if defined(__APPLE__) && defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && \
    __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 101500

#include <stddef.h>
#include <stdlib.h>

void* aligned_alloc(size_t alignment, size_t size) {
  void* memory = NULL;
  /* posix_memalign takes no alignment below that of a pointer. */
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&memory, alignment, size) == 0 ? memory : NULL;
}

#endif
