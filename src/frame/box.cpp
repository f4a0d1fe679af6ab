#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

constexpr std::string_view kInUseExclusively = "the record is already in use exclusively";
constexpr std::string_view kTooManySharedUses = "the record is already in use too many times";
constexpr std::string_view kInUse = "the record is already in use";

// Externals carry nothing but a data pointer, so a header of ours can only be
// told from another addon's data by its address. Headers therefore live in
// slabs that this module allocates for them: a data pointer is ours exactly
// when it lies on a slot boundary inside one of our slabs and that slot is in
// use. A foreign pointer is only ever compared, never read. Slots are reused
// through a free list, so making a handle costs no allocation once the pool
// has grown to the number of handles alive at once; the slabs are kept for
// the life of the process.
//
// The pool is process-wide (workers make handles on their own threads, hence
// the lock) and is never destroyed: finalizers of a worker's handles can
// still run while the process exits.
struct Slot {
  BoxHeader header;  // first, so a slot's address is its header's
  Slot* next_free;
};

constexpr size_t kSlotsPerSlab = 4096;

class HeaderPool {
 public:
  BoxHeader* acquire(BoxCellBase* cell, const BoxKind* kind) {
    std::lock_guard lock(mutex_);
    if (free_ == nullptr) grow();
    Slot* slot = free_;
    free_ = slot->next_free;
    slot->header = BoxHeader{cell, kind};
    return &slot->header;
  }

  void release(BoxHeader* header) noexcept {
    auto* slot = reinterpret_cast<Slot*>(header);
    std::lock_guard lock(mutex_);
    slot->header.cell = nullptr;
    slot->next_free = free_;
    free_ = slot;
  }

  bool holds(const void* data) {
    const auto address = reinterpret_cast<uintptr_t>(data);
    std::lock_guard lock(mutex_);
    // The last slab that starts at or before the address.
    auto after = std::upper_bound(slabs_.begin(), slabs_.end(), address);
    if (after == slabs_.begin()) return false;
    const uintptr_t start = *(after - 1);
    const uintptr_t offset = address - start;
    if (offset >= kSlotsPerSlab * sizeof(Slot) || offset % sizeof(Slot) != 0) return false;
    return reinterpret_cast<const Slot*>(address)->header.cell != nullptr;
  }

 private:
  void grow() {
    Slot* slab = new Slot[kSlotsPerSlab];
    for (size_t i = 0; i < kSlotsPerSlab; i++) {
      slab[i].header = BoxHeader{nullptr, nullptr};
      slab[i].next_free = i + 1 < kSlotsPerSlab ? &slab[i + 1] : free_;
    }
    free_ = slab;
    const auto start = reinterpret_cast<uintptr_t>(slab);
    slabs_.insert(std::upper_bound(slabs_.begin(), slabs_.end(), start), start);
  }

  std::mutex mutex_;
  std::vector<uintptr_t> slabs_;  // start addresses, ascending
  Slot* free_ = nullptr;
};

HeaderPool& pool() {
  static HeaderPool* const instance = new HeaderPool();
  return *instance;
}

}  // namespace

BoxHeader* acquire_header(BoxCellBase* cell, const BoxKind* kind) {
  return pool().acquire(cell, kind);
}

void release_header(BoxHeader* header) noexcept { pool().release(header); }

bool is_own_header(const void* data) { return pool().holds(data); }

void open_shared_use(BoxCellBase& cell) {
  if (cell.uses == -1) fail(std::string(kInUseExclusively));
  if (cell.uses == INT32_MAX) fail(std::string(kTooManySharedUses));
  ++cell.uses;
}

void open_exclusive_use(BoxCellBase& cell) {
  if (cell.uses != 0) fail(std::string(kInUse));
  cell.uses = -1;
}

void finalize_box(napi_env env, void* data, void* hint) noexcept {
  static constexpr std::string_view kNotReleased = "a handle's record could not be released";
  auto* header = static_cast<BoxHeader*>(data);
  auto finalizer = reinterpret_cast<BoxFinalizer>(hint);
  try {
    finalizer(env, header->cell, header->box_kind);
  } catch (...) {
    fatal(kNotReleased);
  }
  release_header(header);
}

BoxCellBase* CallFrame::test_handle(napi_value value, const BoxKind& kind) {
  if (type_of(value) != napi_external) return nullptr;
  void* data = nullptr;
  check(host::napi_get_value_external(env_, value, &data));
  if (!is_own_header(data)) return nullptr;
  // Ours, and alive while the argument holds it: only now is it read.
  const auto* header = static_cast<const BoxHeader*>(data);
  if (header->box_kind->identity != kind.identity) return nullptr;
  return header->cell;
}

napi_value CallFrame::box_cell(std::unique_ptr<BoxCellBase, void (*)(BoxCellBase*) noexcept> cell,
                               const BoxKind& kind, BoxFinalizer finalizer) {
  struct Release {
    void operator()(BoxHeader* header) const noexcept { release_header(header); }
  };
  // On failure the header goes back to the pool and the cell, record
  // included, goes with its unique pointer.
  std::unique_ptr<BoxHeader, Release> header(acquire_header(cell.get(), &kind));
  napi_value external;
  check(host::napi_create_external(env_, header.get(), &finalize_box,
                                   reinterpret_cast<void*>(finalizer), &external));
  cell.release();
  header.release();
  return external;
}

}  // namespace velmoor
