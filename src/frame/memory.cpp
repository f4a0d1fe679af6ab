// The module's own global allocation functions. Running out of memory is not
// a failure that a JavaScript caller could handle, so it ends the process
// with the size that could not be had. The module's link settings keep these
// definitions local to the module: the host's allocator is left alone.
//
// They are left out of sanitizer builds, where the C++ runtime is shared with
// the host and the sanitizer's own allocation functions must pair up.
#ifndef VELMOOR_KEEP_GLOBAL_NEW

#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/stderr.h"
#include "platform/platform.h"

namespace {

// "memory allocation of 64 bytes failed"
constexpr const char* kOutOfMemoryFormat = "memory allocation of %zu bytes failed\n";

[[noreturn]] void out_of_memory(std::size_t size) noexcept {
  // Formatted on the stack: there is no memory to ask for.
  char line[64];
  const int length = std::snprintf(line, sizeof line, kOutOfMemoryFormat, size);
  if (length > 0) (void)velmoor::write_stderr(std::string_view(line, static_cast<size_t>(length)));
  std::abort();
}

void* try_allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* try_allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  return velmoor::platform::allocate_aligned(size, static_cast<std::size_t>(alignment));
}

// Aligned memory may come from an allocator of its own (it does on Windows).
void free_aligned(void* memory) noexcept { velmoor::platform::free_aligned(memory); }

void* allocate(std::size_t size) noexcept {
  void* memory = try_allocate(size);
  if (memory == nullptr) out_of_memory(size);
  return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  void* memory = try_allocate_aligned(size, alignment);
  if (memory == nullptr) out_of_memory(size);
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms keep their promise of a null result: their callers (the
// C++ runtime's temporary buffers) ask for less when they get one.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free_aligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free_aligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { free_aligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { free_aligned(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free_aligned(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free_aligned(memory);
}

#endif  // VELMOOR_KEEP_GLOBAL_NEW
