// The memory one parsed message lives in: taken in order from a few blocks
// that are freed together, never piece by piece.
//
// A message is many small strings and lists, and a process that reads a
// build makes and drops thousands of them. Taken from the general allocator
// one by one, they cost more than the parse itself, and freeing them later
// (all at once, when the garbage collector drops their handles) costs that
// again. Here a typical line takes one block, sized from the line, and is
// freed with one call.
//
// What lives here must not need its destructor run: the blocks are released
// without visiting what they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmoor {

class MessageArena {
 public:
  MessageArena() noexcept = default;
  // Nothing is allocated until the first request; the first block is then
  // `first_block` bytes, or what that request needs when it is more.
  explicit MessageArena(size_t first_block) noexcept : next_block_(first_block) {}
  // The `size` bytes at `memory` serve first, then blocks of the arena's
  // own. That memory stays the caller's, never freed here: it must outlive
  // the arena and whatever was allocated in it.
  MessageArena(char* memory, size_t size) noexcept
      : next_(memory), end_(memory + size), next_block_(size) {}

  // Moving hands the blocks over as they are, so what points into them
  // stays valid.
  MessageArena(MessageArena&& other) noexcept
      : last_(std::exchange(other.last_, nullptr)),
        next_(std::exchange(other.next_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        next_block_(std::exchange(other.next_block_, 0)) {}
  MessageArena& operator=(MessageArena&& other) noexcept {
    if (this != &other) {
      release();
      last_ = std::exchange(other.last_, nullptr);
      next_ = std::exchange(other.next_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
      next_block_ = std::exchange(other.next_block_, 0);
    }
    return *this;
  }
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;
  ~MessageArena() {
    if (last_ != nullptr) release();
  }

  // `bytes` at a multiple of `align` (a power of two). Throws std::bad_alloc.
  void* allocate(size_t bytes, size_t align) {
    const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(next_)) & (align - 1);
    if (bytes > static_cast<size_t>(end_ - next_) || pad > static_cast<size_t>(end_ - next_) - bytes) {
      return allocate_in_new_block(bytes, align);
    }
    char* p = next_ + pad;
    next_ = p + bytes;
    return p;
  }

  // One value-initialized T.
  template <class T>
  T* make() {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{};
  }

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // Space for more elements of a list that is being filled: `items` holds
  // `count` elements in space for `capacity`. Returns where the list now
  // lives (the same place when it could grow where it stands) and updates
  // `capacity`.
  template <class T>
  T* grow(T* items, size_t count, size_t& capacity) {
    static_assert(std::is_trivially_destructible_v<T>);
    // Short lists are the rule: start with a cache line's worth.
    const size_t wanted = capacity == 0 ? (sizeof(T) >= 64 ? 1 : 64 / sizeof(T)) : 2 * capacity;
    if (wanted > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (items != nullptr && extend(items, capacity * sizeof(T), wanted * sizeof(T))) {
      capacity = wanted;
      return items;
    }
    T* moved = static_cast<T*>(allocate(wanted * sizeof(T), alignof(T)));
    std::uninitialized_copy_n(items, count, moved);
    capacity = wanted;
    return moved;
  }

  // Gives back the unused end of a list's space when nothing was allocated
  // after it.
  template <class T>
  void trim(T* items, size_t count, size_t capacity) noexcept {
    char* capacity_end = reinterpret_cast<char*>(items + capacity);
    if (items != nullptr && capacity_end == next_) next_ = reinterpret_cast<char*>(items + count);
  }

  // Frees every block; the arena can be used again afterwards.
  void release() noexcept;
  // Forgets everything allocated so far, keeping the first block for what
  // comes next. Memory of the caller's is not taken again: what was
  // allocated there stays as it is.
  void rewind() noexcept;

  // Blocks taken so far (memory of the caller's is none of them).
  size_t blocks() const noexcept;

 private:
  struct Block {
    Block* previous;
    size_t size;  // of the data that follows the header
  };

  bool extend(void* p, size_t old_bytes, size_t new_bytes) noexcept {
    char* old_end = static_cast<char*>(p) + old_bytes;
    if (old_end != next_ || new_bytes - old_bytes > static_cast<size_t>(end_ - next_)) return false;
    next_ = static_cast<char*>(p) + new_bytes;
    return true;
  }

  void* allocate_in_new_block(size_t bytes, size_t align);

  Block* last_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_ = 0;
};

}  // namespace velmoor
