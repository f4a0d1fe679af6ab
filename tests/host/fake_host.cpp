// A stand-in for Node.js: it defines only the Node-API functions it chooses
// (exported from the executable, where the module's lookup finds them),
// reports the Node-API version it is told to, loads velmoor.node and calls
// its registration entry. What the module registers is printed on standard
// output, one "property NAME FUNCTION-NAME" line each.
//
//   fake_host MODULE VERSION [pending-at=N] [set-fails-at=N] [threads]
//             [call=FUNCTION:ARGUMENT]
//
// VERSION is a number, or "fail" for a napi_get_version that does not
// return napi_ok. pending-at makes the N-th napi_create_function report a
// pending exception; set-fails-at makes the N-th napi_set_property fail;
// threads registers from two threads at once; call calls one registered
// function with one string argument ("huge" claims a length that cannot be
// allocated).
#include <dlfcn.h>
#include <node_api.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Value {
  enum Kind { kString, kFunction, kObject, kNull, kUndefined } kind;
  std::string text;
  napi_callback callback = nullptr;
};

std::mutex mutex;
std::deque<Value> values;  // stable addresses: a napi_value is a Value*
std::map<std::string, napi_callback> registered;

napi_value make(Value value) {
  std::lock_guard lock(mutex);
  values.push_back(std::move(value));
  return reinterpret_cast<napi_value>(&values.back());
}

Value& value_of(napi_value value) { return *reinterpret_cast<Value*>(value); }

uint32_t reported_version = 0;
bool version_fails = false;
int pending_at = 0;
int set_fails_at = 0;
std::atomic<int> functions_made{0};
std::atomic<int> properties_set{0};

constexpr size_t kHugeLength = size_t{1} << 45;

struct Call {
  std::vector<napi_value> args;
};

}  // namespace

extern "C" {

#ifndef FAKE_HOST_WITHOUT_GET_VERSION
napi_status napi_get_version(node_api_basic_env, uint32_t* result) {
  if (version_fails) return napi_generic_failure;
  *result = reported_version;
  return napi_ok;
}
#endif

napi_status napi_create_function(napi_env, const char* name, size_t length, napi_callback cb,
                                 void*, napi_value* result) {
  if (++functions_made == pending_at) return napi_pending_exception;
  *result = make({Value::kFunction, std::string(name, length), cb});
  return napi_ok;
}

#ifndef FAKE_HOST_WITHOUT_ADD_FINALIZER
napi_status napi_add_finalizer(napi_env, napi_value, void*, node_api_basic_finalize, void*,
                               napi_ref*) {
  return napi_ok;
}
#endif

napi_status napi_create_string_utf8(napi_env, const char* text, size_t length,
                                    napi_value* result) {
  if (length == NAPI_AUTO_LENGTH) length = std::strlen(text);
  *result = make({Value::kString, std::string(text, length)});
  return napi_ok;
}

napi_status napi_set_property(napi_env, napi_value, napi_value key, napi_value value) {
  if (++properties_set == set_fails_at) return napi_generic_failure;
  std::lock_guard lock(mutex);
  registered[value_of(key).text] = value_of(value).callback;
  std::printf("property %s %s\n", value_of(key).text.c_str(), value_of(value).text.c_str());
  std::fflush(stdout);
  return napi_ok;
}

napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t* argc, napi_value* argv,
                             napi_value* this_arg, void** data) {
  const auto& call = *reinterpret_cast<const Call*>(info);
  if (argc != nullptr) {
    for (size_t i = 0; i < *argc; i++) {
      argv[i] = i < call.args.size() ? call.args[i] : make({Value::kUndefined, {}});
    }
    *argc = call.args.size();
  }
  if (this_arg != nullptr) *this_arg = make({Value::kUndefined, {}});
  if (data != nullptr) *data = nullptr;
  return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  switch (value_of(value).kind) {
    case Value::kString: *result = napi_string; break;
    case Value::kFunction: *result = napi_function; break;
    case Value::kObject: *result = napi_object; break;
    case Value::kNull: *result = napi_null; break;
    case Value::kUndefined: *result = napi_undefined; break;
  }
  return napi_ok;
}

napi_status napi_get_value_string_utf8(napi_env, napi_value value, char* buffer, size_t size,
                                       size_t* result) {
  const Value& string = value_of(value);
  if (string.kind != Value::kString) return napi_string_expected;
  if (buffer == nullptr) {
    *result = string.text == "huge" ? kHugeLength : string.text.size();
    return napi_ok;
  }
  const size_t copied = std::min(size - 1, string.text.size());
  std::memcpy(buffer, string.text.data(), copied);
  buffer[copied] = '\0';
  *result = copied;
  return napi_ok;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_host MODULE VERSION [options]\n");
    return 2;
  }
  if (std::strcmp(argv[2], "fail") == 0) {
    version_fails = true;
  } else {
    reported_version = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  }
  bool threads = false;
  std::string call;
  for (int i = 3; i < argc; i++) {
    std::string option = argv[i];
    if (option.rfind("pending-at=", 0) == 0) pending_at = std::atoi(option.c_str() + 11);
    if (option.rfind("set-fails-at=", 0) == 0) set_fails_at = std::atoi(option.c_str() + 13);
    if (option == "threads") threads = true;
    if (option.rfind("call=", 0) == 0) call = option.substr(5);
  }

  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "fake host: %s\n", dlerror());
    return 2;
  }
  auto init = reinterpret_cast<napi_addon_register_func>(dlsym(module, "napi_register_module_v1"));
  if (init == nullptr) {
    std::fprintf(stderr, "fake host: no napi_register_module_v1\n");
    return 2;
  }

  static int environment;
  auto env = reinterpret_cast<napi_env>(&environment);
  napi_value exports = make({Value::kObject, {}});
  if (threads) {
    napi_value other_exports = make({Value::kObject, {}});
    std::thread first([&] { init(env, exports); });
    std::thread second([&] { init(env, other_exports); });
    first.join();
    second.join();
  } else {
    napi_value returned = init(env, exports);
    std::printf("returned %s\n", returned == exports ? "exports" : "something else");
  }

  if (!call.empty()) {
    const size_t colon = call.find(':');
    const std::string property = call.substr(0, colon);
    Call frame{{make({Value::kString, call.substr(colon + 1)}), make({Value::kNull, {}}),
                make({Value::kNull, {}}), make({Value::kNull, {}})}};
    napi_callback callback = registered.at(property);
    napi_value result = callback(env, reinterpret_cast<napi_callback_info>(&frame));
    std::printf("called %s: %s\n", property.c_str(), result == nullptr ? "no value" : "a value");
  }
  std::printf("done\n");
  return 0;
}
