/*
 * Sizes the blocks a line is parsed into; the size with the line's copy builds on the records'
 * size.
 */
#include "messages/line_memory.h"

#include <cstdint>

namespace velmoor {

size_t records_block_size(size_t length) noexcept {
  constexpr size_t kSmallRecords = 256;
  return length > SIZE_MAX / 2 ? length : length + kSmallRecords;
}

size_t line_block_size(size_t length) noexcept {
  const size_t block = records_block_size(length);
  // A length of 100 gives 356 + 100 + 1 = 457.
  return block > SIZE_MAX - length - 1 ? block : block + length + 1;
}

}  // namespace velmoor
