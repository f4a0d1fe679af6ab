// A readline written the ordinary way (linked against the host's Node-API,
// no checks beyond the statuses): take the two arguments, copy the string
// out, make a handle that frees the copy when it is collected, and return
// { kernel, kind }. The handle is the cheapest native one that leaves
// nothing behind when a worker ends: an empty object with the finalizer
// added (an external would leave the host's own record of it behind).
// velmoor's readline keeps no native memory in its handles, and so needs no
// finalizer at all. The readline benchmark measures velmoor's readline
// against it. Built for the benchmarks only, never shipped.
#include <node_api.h>

#include <cstdlib>

namespace {

void free_copy(napi_env, void* data, void*) { std::free(data); }

napi_value give_up(napi_env env) {
  napi_throw_error(env, nullptr, "floor: a Node-API call failed");
  return nullptr;
}

// floor(reader, line): the reader is fetched and not looked at.
napi_value readline(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 2) {
    return give_up(env);
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, argv[1], nullptr, 0, &length) != napi_ok) return give_up(env);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return give_up(env);
  size_t copied = 0;
  napi_value kernel, kind, result;
  if (napi_get_value_string_utf8(env, argv[1], copy, length + 1, &copied) != napi_ok ||
      napi_create_object(env, &kernel) != napi_ok ||
      napi_add_finalizer(env, kernel, copy, &free_copy, nullptr, nullptr) != napi_ok) {
    std::free(copy);
    return give_up(env);
  }
  if (napi_create_object(env, &result) != napi_ok ||
      napi_set_named_property(env, result, "kernel", kernel) != napi_ok ||
      napi_create_uint32(env, 4, &kind) != napi_ok ||
      napi_set_named_property(env, result, "kind", kind) != napi_ok) {
    return nullptr;  // an exception is pending, or the copy is the handle's now
  }
  return result;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value function;
  if (napi_create_function(env, "readline", NAPI_AUTO_LENGTH, readline, nullptr, &function) != napi_ok ||
      napi_set_named_property(env, exports, "readline", function) != napi_ok) {
    return nullptr;
  }
  return exports;
}
