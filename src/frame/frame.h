// The binding layer between JavaScript and the native routines: the call
// frame through which a routine fetches and tests its arguments, the
// conversion of internal failures into thrown errors, boxed handles, and the
// registration of the exported functions.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"

namespace velmoor {

// ------------------------------------------------------------- results

// A JavaScript exception is pending: the routine that sees this returns it at
// once and makes no further Node-API call.
struct Thrown {};
inline constexpr Thrown kThrown{};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(Thrown) noexcept {}
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}

  bool thrown() const noexcept { return !value_.has_value(); }
  T& operator*() & noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  T* operator->() noexcept { return &*value_; }

 private:
  std::optional<T> value_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept : thrown_(false) {}
  Result(Thrown) noexcept : thrown_(true) {}
  bool thrown() const noexcept { return thrown_; }

 private:
  bool thrown_;
};

inline constexpr std::string_view kNotEnoughArguments = "not enough arguments";
inline constexpr std::string_view kNotAString = "failed to downcast any to string";
inline constexpr std::string_view kDowncastPrefix = "failed to downcast any to ";
inline constexpr std::string_view kInternalErrorPrefix =
    "An internal error occurred in the velmoor native module";

// ------------------------------------------------------------- boxed handles

// The part of a cell that every kind shares.
struct BoxCellBase {
  // 0: not in use; n > 0: n shared uses; -1: one exclusive use. Only the
  // JavaScript thread of the handle's environment touches it.
  int32_t uses = 0;
};

template <class R>
struct BoxCell final : BoxCellBase {
  explicit BoxCell(R&& moved) : record(std::move(moved)) {}
  R record;
};

// What a kind's handles are made as. The host frees its own record of an
// external only when a collection finds the external dead, so the externals
// still alive when a worker's environment ends are never freed (Node.js 20
// on); an object's records go with the environment. So a handle is an empty
// object, and:
//  - kWrapped: the object wraps the header, which test_handle reads back;
//  - kExternal: an external after all, for a kind that is made rarely and
//    passed back on every call of a hot loop (the reader of readline), as
//    reading a wrapped object back goes through the host's full call
//    preamble and a property lookup.
// A record type chooses with `static constexpr BoxForm kBoxForm`; the
// default is kWrapped.
enum class BoxForm : uint8_t { kWrapped, kExternal };

template <class R>
constexpr BoxForm box_form_of() {
  if constexpr (requires { R::kBoxForm; }) {
    return R::kBoxForm;
  } else {
    return BoxForm::kWrapped;
  }
}

struct BoxKind {
  const void* identity;
  std::string_view type_name;
  // Releases a cell of this kind and the record it holds.
  void (*destroy)(BoxCellBase* cell) noexcept;
  BoxForm form;
};

// The data of a handle, wrapped or an external's: what finalize_box frees,
// and what test_handle recognises as this module's own.
// The cell is an atomic: a foreign pointer tested on another thread may land
// on a header that is being taken or given back.
struct BoxHeader {
  std::atomic<BoxCellBase*> cell{nullptr};
  const BoxKind* box_kind;
};

namespace detail {
template <class R>
inline constexpr char kIdentity = 0;

template <class R>
void destroy_cell(BoxCellBase* cell) noexcept {
  delete static_cast<BoxCell<R>*>(cell);
}
}  // namespace detail

// A BoxKind that also carries its record type, so that a handle can only be
// made from, and read back as, the record it holds.
template <class R>
struct TypedBoxKind {
  BoxKind box;
};

template <class R>
constexpr TypedBoxKind<R> box_kind(std::string_view type_name) {
  return {{&detail::kIdentity<R>, type_name, &detail::destroy_cell<R>, box_form_of<R>()}};
}

// Read access to a record for the rest of a routine.
template <class R>
class SharedUse {
 public:
  explicit SharedUse(BoxCell<R>& cell);
  ~SharedUse() { --cell_.uses; }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  const R& record() const noexcept { return cell_.record; }

 private:
  BoxCell<R>& cell_;
};

// Read and write access to a record for the rest of a routine.
template <class R>
class ExclusiveUse {
 public:
  explicit ExclusiveUse(BoxCell<R>& cell);
  ~ExclusiveUse() { cell_.uses = 0; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  R& record() const noexcept { return cell_.record; }

 private:
  BoxCell<R>& cell_;
};

void open_shared_use(BoxCellBase& cell);
void open_exclusive_use(BoxCellBase& cell);

template <class R>
SharedUse<R>::SharedUse(BoxCell<R>& cell) : cell_(cell) {
  open_shared_use(cell);
}

template <class R>
ExclusiveUse<R>::ExclusiveUse(BoxCell<R>& cell) : cell_(cell) {
  open_exclusive_use(cell);
}

template <class R>
[[nodiscard]] SharedUse<R> use_shared(BoxCell<R>& cell) {
  return SharedUse<R>(cell);
}

template <class R>
[[nodiscard]] ExclusiveUse<R> use_exclusive(BoxCell<R>& cell) {
  return ExclusiveUse<R>(cell);
}

// The routine given to Node-API as finalize hint of every handle of one
// kind: releases the cell after checking that it really is of that kind.
using BoxFinalizer = void (*)(napi_env env, BoxCellBase* cell, const BoxKind* kind);

template <class R>
void finalize_cell(napi_env, BoxCellBase* cell, const BoxKind* kind) {
  if (kind->identity != &detail::kIdentity<R>) fatal("a handle was finalized as another kind");
  kind->destroy(cell);
}

// Node-API's finalizer of every handle.
void finalize_box(napi_env env, void* header, void* hint) noexcept;

// Headers come from a process-wide pool that knows which addresses are its
// live headers, so an object wrapped or an external made by other native code
// is told apart by its data pointer alone, which is never read.
BoxHeader* acquire_header(BoxCellBase* cell, const BoxKind* kind);
void release_header(BoxHeader* header) noexcept;
bool is_own_header(const void* data);

// ------------------------------------------------------------- script functions

// A small JavaScript function that the module calls where the engine's own
// code does far better than a run of host calls: setting properties, above
// all, which the host does through a generic lookup every time. `source` is
// an expression whose value is the function; it is compiled once per
// environment, kept there, and released with the environment.
struct ScriptFunction {
  std::string_view source;
};

struct CompiledScripts;
struct HostStatus;

// ------------------------------------------------------------- the call frame

class CallFrame {
 public:
  CallFrame(napi_env env, napi_callback_info info) noexcept : env_(env), info_(info) {}
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  napi_env env() const noexcept { return env_; }

  // Asks the host about the call; false when it has an exception pending.
  // Any other failure ends the process: nothing can be thrown yet.
  bool enter();

  // Argument i of any type; "not enough arguments" when the call has fewer.
  Result<napi_value> fetch_argument(size_t i);
  // Argument i, which must be a string, as UTF-8.
  Result<std::string> fetch_utf8(size_t i);
  // Argument i, which must be a handle of `kind`.
  template <class R>
  Result<BoxCell<R>*> fetch_handle(size_t i, const TypedBoxKind<R>& kind);

  bool is_null_or_undefined(napi_value value);
  bool is_undefined(napi_value value);
  // Strictly equal to `true`: no other value counts, truthy or not.
  bool is_true(napi_value value);
  // fetch_utf8 into memory of the caller's: `allocate(n)` is asked once for
  // n bytes (the string's length plus one for the host's terminating zero)
  // and returns where to put them. The text is what the host copied.
  template <class Allocate>
  Result<std::string_view> fetch_utf8_into(size_t i, Allocate&& allocate);
  // Argument i, which must be a string: its UTF-8 bytes into `buffer` of
  // `size` bytes with one Node-API call, when they are sure to be all
  // of them; nothing when the string may be longer (read it with
  // fetch_utf8_into then).
  Result<std::optional<std::string_view>> fetch_short_utf8(size_t i, char* buffer, size_t size);

  // A value that must be a string, as UTF-8; not being one is an internal
  // failure.
  std::string utf8_of(napi_value string);

  napi_value make_string(std::string_view text);
  napi_value make_null();
  napi_value make_object();
  napi_value make_number(double number);
  Thrown throw_type_error(std::string_view text);

  // Calls `function` with `args`, compiling it the first time this
  // environment calls it. Thrown when it threw.
  Result<napi_value> call_script(const ScriptFunction& function, std::span<napi_value> args);

  // The cell of `value` when it is a handle of `kind` made by this module;
  // nothing otherwise.
  BoxCellBase* test_handle(napi_value value, const BoxKind& kind);

  // Moves the record into a new handle.
  template <class R>
  napi_value box_record(const TypedBoxKind<R>& kind, R&& record);

 private:
  napi_valuetype type_of(napi_value value);
  // The values past the first four, which do not fit in enter()'s array.
  void fetch_more_arguments();
  // Argument i, which must be a string, and one Node-API call for its
  // UTF-8 bytes: into `buffer` of `size` bytes, `result` the bytes
  // copied; with no buffer, `result` is the string's length. The host's
  // answer for a value that is no string is the type test itself.
  Result<napi_value> fetch_string_bytes(size_t i, char* buffer, size_t size, size_t& result);
  // A string of `length` UTF-8 bytes as a std::string.
  std::string utf8_text(napi_value string, size_t length);
  // A string's UTF-8 bytes into `size` bytes (its length + 1), returning the
  // bytes copied.
  size_t copy_utf8(napi_value value, char* buffer, size_t size);
  // Whether a host call that runs JavaScript went through; false when it
  // left an exception pending, whatever status it gave.
  bool ran(const HostStatus& call);
  // Compiles a script function for this environment and keeps it there.
  napi_value compile(const ScriptFunction& function, CompiledScripts*& compiled);
  napi_value box_cell(std::unique_ptr<BoxCellBase, void (*)(BoxCellBase*) noexcept> cell,
                      const BoxKind& kind, BoxFinalizer finalizer);

  napi_env env_;
  napi_callback_info info_;
  size_t argc_ = 0;
  napi_value* argv_ = nullptr;
  napi_value inline_args_[4];
  std::unique_ptr<napi_value[]> more_args_;
};

template <class R>
Result<BoxCell<R>*> CallFrame::fetch_handle(size_t i, const TypedBoxKind<R>& kind) {
  Result<napi_value> value = fetch_argument(i);
  if (value.thrown()) return kThrown;
  BoxCellBase* cell = test_handle(*value, kind.box);
  if (cell == nullptr) {
    std::string text(kDowncastPrefix);
    text += kind.box.type_name;
    return throw_type_error(text);
  }
  return static_cast<BoxCell<R>*>(cell);
}

template <class Allocate>
Result<std::string_view> CallFrame::fetch_utf8_into(size_t i, Allocate&& allocate) {
  size_t length = 0;
  Result<napi_value> value = fetch_string_bytes(i, nullptr, 0, length);
  if (value.thrown()) return kThrown;
  char* buffer = allocate(length + 1);
  return std::string_view(buffer, copy_utf8(*value, buffer, length + 1));
}

template <class R>
napi_value CallFrame::box_record(const TypedBoxKind<R>& kind, R&& record) {
  std::unique_ptr<BoxCellBase, void (*)(BoxCellBase*) noexcept> cell(
      new BoxCell<R>(std::move(record)), kind.box.destroy);
  return box_cell(std::move(cell), kind.box, &finalize_cell<R>);
}

using Routine = Result<napi_value> (*)(CallFrame& frame);

// Runs a routine, converting any failure into a thrown Error. Returns the
// routine's value, or null so that a pending exception propagates. A host
// call that finds an exception pending, or the environment stopping (a
// worker being terminated), ends the routine the same way, with nothing of
// the module's thrown.
napi_value run_routine(napi_env env, napi_callback_info info, Routine routine) noexcept;

// The callback Node-API calls for one exported function.
template <Routine routine>
napi_value call_entry(napi_env env, napi_callback_info info) noexcept {
  return run_routine(env, info, routine);
}

// The message of the Error thrown for an internal failure.
std::string internal_error_message(std::string_view text);

// Cuts `message` to at most `limit` bytes without splitting a UTF-8
// character, when it is `limit` + 3 bytes or longer, and marks the cut with
// "...".
void shorten_message(std::string& message, size_t limit);

// ------------------------------------------------------------- registration

struct ExportRow {
  std::string_view property;
  std::string_view function_name;
  napi_callback callback;
};

// Registers the rows on `exports` in order. False when registration stopped
// early at a row (a pending exception, or a property that could not be set).
// Any other failure ends the process.
bool register_exports(napi_env env, napi_value exports, std::span<const ExportRow> rows) noexcept;

}  // namespace velmoor
