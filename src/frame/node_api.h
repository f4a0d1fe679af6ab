// The host's Node-API functions, reached only through one table that is
// filled by name from the running process. The module never links against a
// Node-API symbol: a direct call would be an undefined symbol, and the module
// is linked with --no-undefined.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "base/failure.h"

namespace velmoor {

// The names looked up, by the Node-API version that introduced them. Every
// function the module calls is among them; the others are looked up so that
// each group's version requirement is checked against what the host really
// offers.
#define VELMOOR_NODE_API_V1(X)                                                       \
  X(napi_get_last_error_info) X(napi_get_undefined) X(napi_get_null)                 \
  X(napi_get_global) X(napi_get_boolean) X(napi_create_object) X(napi_create_array)  \
  X(napi_create_array_with_length) X(napi_create_double) X(napi_create_int32)        \
  X(napi_create_uint32) X(napi_create_int64) X(napi_create_string_latin1)            \
  X(napi_create_string_utf8) X(napi_create_string_utf16) X(napi_create_symbol)       \
  X(napi_create_function) X(napi_create_error) X(napi_create_type_error)             \
  X(napi_create_range_error) X(napi_typeof) X(napi_get_value_double)                 \
  X(napi_get_value_int32) X(napi_get_value_uint32) X(napi_get_value_int64)           \
  X(napi_get_value_bool) X(napi_get_value_string_latin1)                             \
  X(napi_get_value_string_utf8) X(napi_get_value_string_utf16)                       \
  X(napi_create_reference) X(napi_delete_reference) X(napi_get_reference_value)      \
  X(napi_run_script) X(napi_get_prototype) X(napi_get_property_names)                \
  X(napi_set_property) X(napi_has_property) X(napi_get_property)                     \
  X(napi_delete_property) X(napi_has_own_property) X(napi_set_named_property)        \
  X(napi_has_named_property) X(napi_get_named_property) X(napi_set_element)          \
  X(napi_has_element) X(napi_get_element) X(napi_delete_element)                     \
  X(napi_define_properties) X(napi_is_array) X(napi_get_array_length)                \
  X(napi_strict_equals) X(napi_call_function) X(napi_new_instance)                   \
  X(napi_instanceof) X(napi_get_cb_info) X(napi_get_new_target) X(napi_define_class) \
  X(napi_wrap) X(napi_unwrap) X(napi_remove_wrap) X(napi_create_external)            \
  X(napi_get_value_external) X(napi_throw) X(napi_is_exception_pending)              \
  X(napi_get_and_clear_last_exception)

#define VELMOOR_NODE_API_V4(X)                                                       \
  X(napi_create_threadsafe_function) X(napi_get_threadsafe_function_context)         \
  X(napi_call_threadsafe_function) X(napi_acquire_threadsafe_function)               \
  X(napi_release_threadsafe_function)

#define VELMOOR_NODE_API_V5(X) \
  X(napi_create_date) X(napi_is_date) X(napi_get_date_value) X(napi_add_finalizer)

#define VELMOOR_NODE_API_V6(X)                                                       \
  X(napi_create_bigint_int64) X(napi_create_bigint_uint64)                           \
  X(napi_create_bigint_words) X(napi_get_value_bigint_int64)                         \
  X(napi_get_value_bigint_uint64) X(napi_get_value_bigint_words)                     \
  X(napi_get_all_property_names) X(napi_set_instance_data) X(napi_get_instance_data)

inline constexpr std::string_view kSymbolNotLoaded = "Node-API symbol has not been loaded";

namespace detail {

// What every slot holds until the lookup finds the host's function: a
// routine of the slot's own signature that gives up on the call.
template <class F>
struct Placeholder;

template <class R, class... A>
struct Placeholder<R (*)(A...)> {
  static R call(A...) { fail(std::string(kSymbolNotLoaded)); }
};

}  // namespace detail

struct NodeApiTable {
#define VELMOOR_NODE_API_SLOT(name) \
  decltype(&::name) name = &detail::Placeholder<decltype(&::name)>::call;
  VELMOOR_NODE_API_V1(VELMOOR_NODE_API_SLOT)
  VELMOOR_NODE_API_V4(VELMOOR_NODE_API_SLOT)
  VELMOOR_NODE_API_V5(VELMOOR_NODE_API_SLOT)
  VELMOOR_NODE_API_V6(VELMOOR_NODE_API_SLOT)
#undef VELMOOR_NODE_API_SLOT
};

// The process-wide table. Written once by load_node_api, read-only after.
extern NodeApiTable node_api;

// Binds the table to the host's functions, once per process whatever the
// number of environments or threads that load the module. Ends the process
// when the host is unusable (too old, or not a Node-API host at all).
void load_node_api(napi_env env) noexcept;

// "napi_invalid_arg" and so on; the number itself for a status this module
// does not know.
std::string status_name(napi_status status);

// ------------------------------------------------------------- host calls
//
// Every host function is called through host::<name>, which returns the
// status together with the environment and the function's name, and one of
// the checks below says what the status means:
//  - napi_ok: go on;
//  - napi_pending_exception or napi_cannot_run_js: an exception is pending,
//    or the environment can no longer run JavaScript (a worker being
//    terminated, the process exiting). That is nothing the module did wrong:
//    the call gives up at once and quietly, leaving the host what it has;
//  - any other status: the module's failure, reported with the host's own
//    words for it.

struct [[nodiscard]] HostStatus {
  napi_status status;
  napi_env env;
  std::string_view function;

  bool ok() const noexcept { return status == napi_ok; }
  bool pending() const noexcept {
    return status == napi_pending_exception || status == napi_cannot_run_js;
  }
};

// What unwinds a routine when a host call reports a pending exception; the
// call frame returns to the host with nothing more.
struct PendingException {};

// "napi_typeof returned napi_invalid_arg instead of napi_ok: Invalid
// argument". The host's text is read first, before anything else is asked of
// it (its next call replaces the text), so this must follow the failed call
// directly.
std::string status_report(const HostStatus& failed);

// The three outcomes, one helper each.
[[noreturn]] void leave_pending();
[[noreturn]] void fail_status(const HostStatus& failed,
                              SourceLocation where = SourceLocation::current());
[[noreturn]] void fatal_status(const HostStatus& failed,
                               SourceLocation where = SourceLocation::current());

// Inside a routine: napi_ok returns, a pending exception unwinds the routine,
// anything else is an internal failure.
inline void check(const HostStatus& call, SourceLocation where = SourceLocation::current()) {
  if (call.ok()) [[likely]] return;
  if (call.pending()) leave_pending();
  fail_status(call, where);
}

// Where nothing can be thrown to JavaScript (loading, the failure conversion):
// true for napi_ok; false for a pending exception, after which the caller
// stops and returns to the host; anything else ends the process.
inline bool check_fatal(const HostStatus& call, SourceLocation where = SourceLocation::current()) {
  if (call.ok()) [[likely]] return true;
  if (call.pending()) return false;
  fatal_status(call, where);
}

// host::napi_typeof(env, value, &type) and so on, for every function that
// takes the environment first (the version-4 group's other functions take a
// thread-safe function instead, and the module calls none of them).
namespace host {
#define VELMOOR_HOST_CALL(name)                                     \
  template <class... A>                                             \
  inline HostStatus name(napi_env env, A... args) {                 \
    return HostStatus{node_api.name(env, args...), env, #name};     \
  }
VELMOOR_NODE_API_V1(VELMOOR_HOST_CALL)
VELMOOR_HOST_CALL(napi_create_threadsafe_function)
VELMOOR_NODE_API_V5(VELMOOR_HOST_CALL)
VELMOOR_NODE_API_V6(VELMOOR_HOST_CALL)
#undef VELMOOR_HOST_CALL
}  // namespace host

}  // namespace velmoor
