// A test addon that makes externals and wrapped objects the way any other
// native module might, with data pointers that crash whoever follows them.
// velmoor must reject them as handles without ever reading through them.
#include <node_api.h>

#include <cstdint>
#include <cstring>

namespace {

// Looks like a pair of pointers; both lead nowhere.
struct Decoy {
  void* first;
  void* second;
};

Decoy decoy{reinterpret_cast<void*>(uintptr_t{8}), reinterpret_cast<void*>(uintptr_t{8})};

// The data pointer named by the only argument: "null", "bogus" or "decoy".
bool pointer_named(napi_env env, napi_callback_info info, const char* usage, void*& data) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  char which[16] = {0};
  size_t length = 0;
  if (argc < 1 || napi_get_value_string_utf8(env, argv[0], which, sizeof which, &length) != napi_ok) {
    napi_throw_type_error(env, nullptr, usage);
    return false;
  }
  data = nullptr;
  if (std::strcmp(which, "bogus") == 0) data = reinterpret_cast<void*>(uintptr_t{1});
  if (std::strcmp(which, "decoy") == 0) data = &decoy;
  return true;
}

napi_value make_external(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (!pointer_named(env, info, "makeExternal(\"null\" | \"bogus\" | \"decoy\")", data)) return nullptr;
  napi_value external;
  napi_create_external(env, data, nullptr, nullptr, &external);
  return external;
}

// An empty object wrapping the pointer, as velmoor's own handles are made.
napi_value make_wrapped(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (!pointer_named(env, info, "makeWrapped(\"null\" | \"bogus\" | \"decoy\")", data)) return nullptr;
  napi_value object;
  napi_create_object(env, &object);
  napi_wrap(env, object, data, nullptr, nullptr, nullptr);
  return object;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value function;
  napi_create_function(env, "makeExternal", NAPI_AUTO_LENGTH, make_external, nullptr, &function);
  napi_set_named_property(env, exports, "makeExternal", function);
  napi_create_function(env, "makeWrapped", NAPI_AUTO_LENGTH, make_wrapped, nullptr, &function);
  napi_set_named_property(env, exports, "makeWrapped", function);
  return exports;
}
