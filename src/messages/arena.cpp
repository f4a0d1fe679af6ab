#include "messages/arena.h"

#include <algorithm>

namespace velmoor {
namespace {

// Block data starts right after the header, at the alignment ::operator new
// gives.
constexpr size_t kHeader = 2 * sizeof(void*);

}  // namespace

void* MessageArena::allocate_in_new_block(size_t bytes, size_t align) {
  static_assert(sizeof(Block) <= kHeader);
  if (bytes > SIZE_MAX / 2 - align - kHeader) throw std::bad_alloc();
  const size_t size = std::max(next_block_, bytes + align);
  auto* block = static_cast<Block*>(::operator new(kHeader + size));
  block->previous = last_;
  block->size = size;
  last_ = block;
  next_ = reinterpret_cast<char*>(block) + kHeader;
  end_ = next_ + size;
  // A line that outgrew its first block is an unusual one: let the next
  // block be large enough that there are only a few.
  next_block_ = std::min(2 * size, SIZE_MAX / 4);
  return allocate(bytes, align);
}

void MessageArena::release() noexcept {
  while (last_ != nullptr) {
    Block* previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
  next_ = end_ = nullptr;
}

void MessageArena::rewind() noexcept {
  if (last_ == nullptr) return;
  while (last_->previous != nullptr) {
    Block* previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
  next_ = reinterpret_cast<char*>(last_) + kHeader;
  end_ = next_ + last_->size;
}

size_t MessageArena::blocks() const noexcept {
  size_t n = 0;
  for (const Block* b = last_; b != nullptr; b = b->previous) ++n;
  return n;
}

}  // namespace velmoor
