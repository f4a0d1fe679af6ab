/* Keeps the module loadable on glibc 2.17, whatever glibc it is built on.

   The linker binds each C library symbol to its newest version, and the
   module (with the C++ runtime and the unwinder linked in) would then ask for
   glibc 2.34 or later: dlopen & co. and pthread_once moved into libc.so.6 in
   2.34, __libc_single_threaded came in 2.32 and _dl_find_object in 2.35.
   Each such name is defined here instead, local to the module, so that every
   reference to it inside the module (the static C++ runtime's included)
   lands here:
   - the moved functions call the first version of the same function, which
     old systems have in libdl.so.2 and libpthread.so.0 (both always
     linked, --no-as-needed, for that) and new ones keep in libc.so.6;
   - __libc_single_threaded says "not single-threaded", which is always true
     in Node.js, so the C++ runtime always uses atomic reference counts;
   - _dl_find_object answers the unwinder from dl_iterate_phdr, which every
     glibc has.
   tests/host/check_module_file.sh holds the module to that baseline.

   Only the prebuilt targets (glibc on x86-64 and arm64) need this; elsewhere
   the file is empty and the platform's own symbols serve. */
#define _GNU_SOURCE 1 /* struct dl_find_object */
#if __has_include(<features.h>)
#include <features.h>
#endif

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
#define VELMOOR_FIRST_GLIBC "GLIBC_2.2.5"
#else
#define VELMOOR_FIRST_GLIBC "GLIBC_2.17"
#endif

#define VELMOOR_LOCAL __attribute__((visibility("hidden")))

/* `velmoor_first_NAME` is NAME at the first glibc version. */
#define VELMOOR_FIRST(name) __asm__(".symver velmoor_first_" #name ", " #name "@" VELMOOR_FIRST_GLIBC)

extern void* velmoor_first_dlopen(const char* file, int mode);
extern void* velmoor_first_dlsym(void* handle, const char* name);
extern char* velmoor_first_dlerror(void);
extern int velmoor_first_dlclose(void* handle);
extern int velmoor_first_pthread_once(pthread_once_t* once, void (*init)(void));
extern int velmoor_first_pthread_key_create(pthread_key_t* key, void (*destroy)(void*));
VELMOOR_FIRST(dlopen);
VELMOOR_FIRST(dlsym);
VELMOOR_FIRST(dlerror);
VELMOOR_FIRST(dlclose);
VELMOOR_FIRST(pthread_once);
VELMOOR_FIRST(pthread_key_create);

VELMOOR_LOCAL void* dlopen(const char* file, int mode) { return velmoor_first_dlopen(file, mode); }
VELMOOR_LOCAL void* dlsym(void* handle, const char* name) { return velmoor_first_dlsym(handle, name); }
VELMOOR_LOCAL char* dlerror(void) { return velmoor_first_dlerror(); }
VELMOOR_LOCAL int dlclose(void* handle) { return velmoor_first_dlclose(handle); }
VELMOOR_LOCAL int pthread_once(pthread_once_t* once, void (*init)(void)) {
  return velmoor_first_pthread_once(once, init);
}
/* The C++ runtime and the unwinder only test this name's address, to learn
   whether threads are in use. */
VELMOOR_LOCAL int __pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return velmoor_first_pthread_key_create(key, destroy);
}

#if __has_include(<sys/single_threaded.h>)
VELMOOR_LOCAL char __libc_single_threaded = 0;
#endif

#if defined(DLFO_STRUCT_HAS_EH_DBASE)
struct velmoor_object_search {
  uintptr_t address;
  struct dl_find_object* result;
};

static int velmoor_find_in(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct velmoor_object_search* search = data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  int contains = 0;
  void* eh_frame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    const uintptr_t base = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      if (base < start) start = base;
      if (base + segment->p_memsz > end) end = base + segment->p_memsz;
      if (search->address >= base && search->address - base < segment->p_memsz) contains = 1;
    } else if (segment->p_type == DLFO_EH_SEGMENT_TYPE) {
      eh_frame = (void*)base;
    }
  }
  if (!contains) return 0;
  struct dl_find_object* out = search->result;
  out->dlfo_flags = 0;
  out->dlfo_map_start = (void*)start;
  out->dlfo_map_end = (void*)end;
  out->dlfo_link_map = NULL;
  out->dlfo_eh_frame = eh_frame;
  return 1;
}

/* 0 with the object that holds `address`, or -1 when none does. */
VELMOOR_LOCAL int _dl_find_object(void* address, struct dl_find_object* result) {
  struct velmoor_object_search search = {(uintptr_t)address, result};
  return dl_iterate_phdr(velmoor_find_in, &search) ? 0 : -1;
}
#endif

#endif
