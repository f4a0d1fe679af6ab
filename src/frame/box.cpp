#include <mutex>
#include <unordered_set>

#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

constexpr std::string_view kInUseExclusively = "the record is already in use exclusively";
constexpr std::string_view kTooManySharedUses = "the record is already in use too many times";
constexpr std::string_view kInUse = "the record is already in use";

// Externals carry nothing but a data pointer, so a header of ours can only be
// told from another addon's data by its address. Every header this module
// makes is entered here and taken out by its finalizer; a data pointer that
// is not here is foreign and is never read. The set is process-wide (workers
// make handles on their own threads, hence the lock) and is never destroyed:
// finalizers of a worker's handles can still run while the process exits.
struct HeaderRegistry {
  HeaderRegistry() { live.reserve(1024); }
  std::mutex mutex;
  std::unordered_set<const void*> live;
};

HeaderRegistry& registry() {
  static HeaderRegistry* const instance = new HeaderRegistry();
  return *instance;
}

}  // namespace

void register_header(const BoxHeader* header) {
  HeaderRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(header);
}

void unregister_header(const BoxHeader* header) noexcept {
  HeaderRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(header);
}

bool is_registered_header(const void* data) {
  HeaderRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.contains(data);
}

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
  auto* header = static_cast<BoxHeader*>(data);
  unregister_header(header);
  auto finalizer = reinterpret_cast<BoxFinalizer>(hint);
  try {
    finalizer(env, header->cell, header->box_kind);
  } catch (...) {
    fatal("a handle's record could not be released");
  }
  delete header;
}

BoxCellBase* CallFrame::test_handle(napi_value value, const BoxKind& kind) {
  if (type_of(value) != napi_external) return nullptr;
  void* data = nullptr;
  check(node_api.napi_get_value_external(env_, value, &data), "napi_get_value_external");
  if (!is_registered_header(data)) return nullptr;
  // Ours, and alive while the argument holds it: only now is it read.
  const auto* header = static_cast<const BoxHeader*>(data);
  if (header->box_kind->identity != kind.identity) return nullptr;
  return header->cell;
}

napi_value CallFrame::box_cell(std::unique_ptr<BoxCellBase, void (*)(BoxCellBase*) noexcept> cell,
                               const BoxKind& kind, BoxFinalizer finalizer) {
  auto header = std::make_unique<BoxHeader>(BoxHeader{cell.get(), &kind});
  napi_value external;
  // On failure the header and the cell, record included, go with the
  // unique pointers.
  check(node_api.napi_create_external(env_, header.get(), &finalize_box,
                                      reinterpret_cast<void*>(finalizer), &external),
        "napi_create_external");
  register_header(header.get());
  cell.release();
  header.release();
  return external;
}

}  // namespace velmoor
