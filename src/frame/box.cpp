#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

constexpr std::string_view kInUseExclusively = "the record is already in use exclusively";
constexpr std::string_view kTooManySharedUses = "the record is already in use too many times";
constexpr std::string_view kInUse = "the record is already in use";

// Wrapped objects and externals carry nothing but a data pointer, so a
// header of ours can only be told from another addon's data by its address.
// Headers therefore live in slabs that this module allocates for them: a
// data pointer is ours exactly when it lies on a header boundary inside one
// of our slabs and that header is in use (its cell is set). A foreign
// pointer is only ever compared, never read, but for the cell of a header it
// may land on. Headers are reused through a stack of free ones, so making a
// handle costs no allocation once the pool has grown to the number of
// handles alive at once; the slabs are kept for the life of the process.
//
// The pool is process-wide (workers make handles on their own threads) and is
// never destroyed: finalizers of a worker's handles can still run while the
// process exits. Testing a handle, which every call that takes one does,
// takes no lock: the slab list only ever grows, and each entry is written
// before the count that shows it. A header's cell is written and read as an
// atomic there, since another thread may take or give back the header that a
// foreign pointer lands on. Taking and giving back a header hold a lock for a
// few stores, so the lock spins rather than sleeps; only the rare growth of
// the pool, a new slab, holds it longer.

// Slabs double from the first one up to the largest, so that a pool of any
// size is a few slabs; kMaxSlabs of the largest hold a billion handles, far
// more than any memory holds the records of.
constexpr size_t kFirstSlabHeaders = 4096;
constexpr size_t kDoublings = 8;
constexpr size_t kLargestSlabHeaders = kFirstSlabHeaders << kDoublings;
constexpr size_t kMaxSlabs = 1024;

constexpr std::string_view kTooManyHandles = "too many handles are alive at once";

class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins % 64 == 0) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class HeaderPool {
 public:
  BoxHeader* acquire(BoxCellBase* cell, const BoxKind* kind) {
    std::lock_guard lock(lock_);
    if (free_.empty()) grow();
    BoxHeader* header = free_.back();
    free_.pop_back();
    header->box_kind = kind;
    header->cell.store(cell, std::memory_order_relaxed);
    return header;
  }

  void release(BoxHeader* header) noexcept {
    std::lock_guard lock(lock_);
    header->cell.store(nullptr, std::memory_order_relaxed);
    // Never grows: the stack has room for every header of every slab.
    free_.push_back(header);
  }

  // The header of a handle that the caller holds was made on the caller's
  // own thread (handles never leave their environment), so its
  // cell needs no ordering with other threads.
  bool holds(const void* data) const noexcept {
    const auto address = reinterpret_cast<uintptr_t>(data);
    const size_t count = slab_count_.load(std::memory_order_acquire);
    // Newest first: the newest slab is the largest.
    for (size_t i = count; i-- > 0;) {
      const Range& slab = slabs_[i];
      if (address - slab.start < slab.bytes) {
        if ((address - slab.start) % sizeof(BoxHeader) != 0) return false;
        return reinterpret_cast<const BoxHeader*>(address)->cell.load(std::memory_order_relaxed) !=
               nullptr;
      }
    }
    return false;
  }

 private:
  struct Range {
    uintptr_t start;
    uintptr_t bytes;
  };

  void grow() {
    const size_t count = slab_count_.load(std::memory_order_relaxed);
    if (count == kMaxSlabs) fatal(kTooManyHandles);
    const size_t headers = count >= kDoublings ? kLargestSlabHeaders : kFirstSlabHeaders << count;
    auto* slab = new BoxHeader[headers]();
    free_.reserve(total_ + headers);
    for (size_t i = headers; i-- > 0;) free_.push_back(&slab[i]);
    total_ += headers;
    slabs_[count] = Range{reinterpret_cast<uintptr_t>(slab), headers * sizeof(BoxHeader)};
    slab_count_.store(count + 1, std::memory_order_release);
  }

  SpinLock lock_;
  std::vector<BoxHeader*> free_;
  size_t total_ = 0;
  std::atomic<size_t> slab_count_{0};
  Range slabs_[kMaxSlabs] = {};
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
    finalizer(env, header->cell.load(std::memory_order_relaxed), header->box_kind);
  } catch (...) {
    fatal(kNotReleased);
  }
  release_header(header);
}

BoxCellBase* CallFrame::test_handle(napi_value value, const BoxKind& kind) {
  void* data = nullptr;
  if (kind.form == BoxForm::kExternal) {
    const HostStatus got = host::napi_get_value_external(env_, value, &data);
    if (got.status == napi_invalid_arg) {
      // How the host refuses a value that is no external: the type says
      // whether that is all it was, and the call is made once more for a
      // failure's own report.
      if (type_of(value) != napi_external) return nullptr;
      check(host::napi_get_value_external(env_, value, &data));
    } else {
      check(got);
    }
  } else {
    // Whatever wraps nothing, objects and every other type of value alike,
    // the host refuses with napi_invalid_arg, and nothing is left pending.
    const HostStatus got = host::napi_unwrap(env_, value, &data);
    if (got.status == napi_invalid_arg) return nullptr;
    check(got);
  }
  if (!is_own_header(data)) return nullptr;
  // Ours, and alive while the argument holds it: only now is it read.
  const auto* header = static_cast<const BoxHeader*>(data);
  if (header->box_kind->identity != kind.identity) return nullptr;
  return header->cell.load(std::memory_order_relaxed);
}

napi_value CallFrame::box_cell(std::unique_ptr<BoxCellBase, void (*)(BoxCellBase*) noexcept> cell,
                               const BoxKind& kind, BoxFinalizer finalizer) {
  napi_value handle;
  struct Release {
    void operator()(BoxHeader* header) const noexcept { release_header(header); }
  };
  // On failure the header goes back to the pool and the cell, record
  // included, goes with its unique pointer.
  std::unique_ptr<BoxHeader, Release> header(acquire_header(cell.get(), &kind));
  void* const hint = reinterpret_cast<void*>(finalizer);
  if (kind.form == BoxForm::kExternal) {
    check(host::napi_create_external(env_, header.get(), &finalize_box, hint, &handle));
  } else {
    check(host::napi_create_object(env_, &handle));
    check(host::napi_wrap(env_, handle, header.get(), &finalize_box, hint, nullptr));
  }
  cell.release();
  header.release();
  return handle;
}

}  // namespace velmoor
