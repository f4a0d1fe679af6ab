// The memory a line and the message parsed from it live in.
//
// readline builds the message of a compiler artifact in one allocation and
// hands it to the line's handle, so that the message costs a single
// allocation and is freed with a single call when its handle is collected.
// The allocation is laid out as
//
//   [ front: the caller's ][ the line, a terminating zero ][ the records ]
//
// for a line that is copied into it before it is read (a long one, which the
// host copies straight there), or as
//
//   [ front: the caller's ][ the records ]
//
// for a line read from where it already is (a short one, on the stack),
// whose records copy what they keep. The caller makes its own object in the
// front bytes (the handle's cell, which holds the message). The records are
// taken through the message's arena from the rest of the block; what
// outgrows the block takes blocks of the arena's own, which the message
// frees. The allocation itself comes from ::operator new and is given back
// whole with ::operator delete, by this object or by whoever it was handed
// to, once what was made in it has been destroyed.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "messages/arena.h"

namespace velmoor {

// Space for the records of a line of `length` bytes, as the first block of
// the memory they are parsed into. Their strings take less than the line (a
// decoded string is never longer than its source, and keys and punctuation
// are not kept), and a record takes less than the keys that describe it, so
// a typical line's records fit in it; the few that do not get a second block.
size_t records_block_size(size_t length) noexcept;

// The block for a line of `length` bytes that is copied into it and parsed
// there: the line, one byte for the terminating zero the copy brings, then
// records_block_size(length).
size_t line_block_size(size_t length) noexcept;

class LineMemory {
 public:
  // `front` bytes, then the block for a line of `length` bytes and its
  // records. Throws std::bad_alloc.
  static LineMemory for_message(size_t front, size_t length) {
    return LineMemory(front, line_block_size(length), length + 1);
  }
  // `front` bytes, then the block for the records of a line of `length`
  // bytes that is not copied. Throws std::bad_alloc.
  static LineMemory for_records(size_t front, size_t length) {
    return LineMemory(front, records_block_size(length), 0);
  }

  LineMemory(LineMemory&& other) noexcept
      : front_(other.front_), block_(other.block_), line_bytes_(other.line_bytes_),
        allocation_(other.allocation_), owned_(std::exchange(other.owned_, false)) {}
  LineMemory& operator=(LineMemory&&) = delete;
  LineMemory(const LineMemory&) = delete;
  LineMemory& operator=(const LineMemory&) = delete;
  ~LineMemory() {
    if (owned_) ::operator delete(allocation_);
  }

  // Whether the block starts with space for the line.
  bool has_line() const noexcept { return line_bytes_ != 0; }
  // Where the line is copied: the start of the block.
  char* line() noexcept { return static_cast<char*>(allocation_) + front_; }
  // The memory of the line's message, once the line (if it has space here)
  // has been copied in: the rest of the block, then blocks of its own.
  MessageArena arena() {
    MessageArena memory(line(), block_);
    if (line_bytes_ != 0) (void)memory.allocate(line_bytes_, 1);
    return memory;
  }

  // Hands the allocation over: the front is where it starts, and the new
  // owner gives it back with ::operator delete. line() and arena() still
  // point into it.
  void* release() noexcept {
    owned_ = false;
    return allocation_;
  }

 private:
  LineMemory(size_t front, size_t block, size_t line_bytes)
      : front_(front), block_(block), line_bytes_(line_bytes),
        allocation_(::operator new(front + block)) {}

  size_t front_;
  size_t block_;
  size_t line_bytes_;
  void* allocation_;
  bool owned_ = true;
};

}  // namespace velmoor
