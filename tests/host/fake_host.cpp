// A stand-in for Node.js: it defines only the Node-API functions it chooses
// (exported from the executable, where the module's lookup finds them),
// reports the Node-API version it is told to, loads velmoor.node and calls
// its registration entry. What the module registers is printed on standard
// output, one "property NAME FUNCTION-NAME" line each.
//
//   fake_host MODULE VERSION [pending-at=N] [set-fails-at=N] [threads]
//             [call=FUNCTION:ARGUMENT] [all-eight=CAPTURE]
//
// VERSION is a number, or "fail" for a napi_get_version that does not
// return napi_ok. pending-at makes the N-th napi_create_function report a
// pending exception; set-fails-at makes the N-th napi_set_property fail;
// threads registers from two threads at once; call calls one registered
// function with one string argument ("huge" claims a length that cannot be
// allocated).
//
// Built with FAKE_HOST_CALLS, the host defines every function the module's
// eight routines call, and all-eight=CAPTURE calls each of them once over a
// captured message stream (its first line read by the line reader, the file
// and standard input searched), printing a "call NAME: RESULT" line each:
// a host for systems that have no Node.js of their own.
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
  enum Kind { kString, kFunction, kObject, kNull, kUndefined, kBoolean, kNumber, kExternal, kError };
  Value(Kind k, std::string t, napi_callback c = nullptr) : kind(k), text(std::move(t)), callback(c) {}
  Kind kind;
  std::string text;
  napi_callback callback = nullptr;
  double number = 0;
  void* data = nullptr;
  bool wrapped = false;
  std::vector<napi_value> held;  // what a line's kernel holds
  std::map<std::string, napi_value> properties;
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
    case Value::kBoolean: *result = napi_boolean; break;
    case Value::kNumber: *result = napi_number; break;
    case Value::kExternal: *result = napi_external; break;
    case Value::kError: *result = napi_object; break;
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

#ifdef FAKE_HOST_CALLS
napi_value pending_exception = nullptr;

napi_status napi_get_value_external(napi_env, napi_value value, void** result) {
  if (value_of(value).kind != Value::kExternal) return napi_invalid_arg;
  *result = value_of(value).data;
  return napi_ok;
}

napi_status napi_create_external(napi_env, void* data, node_api_basic_finalize, void*,
                                 napi_value* result) {
  Value external{Value::kExternal, {}};
  external.data = data;
  *result = make(std::move(external));
  return napi_ok;
}

// A handle is an object that wraps the module's data. As in Node.js, an
// object is wrapped once, and unwrapping anything that wraps nothing is
// napi_invalid_arg; this host makes no reference to a wrapped object.
napi_status napi_wrap(napi_env, napi_value object, void* data, node_api_basic_finalize, void*,
                      napi_ref* result) {
  Value& v = value_of(object);
  if (v.kind != Value::kObject || v.wrapped || result != nullptr) return napi_invalid_arg;
  v.wrapped = true;
  v.data = data;
  return napi_ok;
}

napi_status napi_unwrap(napi_env, napi_value object, void** result) {
  const Value& v = value_of(object);
  if (v.kind != Value::kObject || !v.wrapped) return napi_invalid_arg;
  *result = v.data;
  return napi_ok;
}

napi_status napi_get_boolean(napi_env, bool value, napi_value* result) {
  Value boolean{Value::kBoolean, value ? "true" : "false"};
  *result = make(std::move(boolean));
  return napi_ok;
}

napi_status napi_strict_equals(napi_env, napi_value a, napi_value b, bool* result) {
  const Value& x = value_of(a);
  const Value& y = value_of(b);
  *result = a == b || (x.kind == y.kind && (x.kind == Value::kBoolean || x.kind == Value::kNull ||
                                            x.kind == Value::kString) && x.text == y.text);
  return napi_ok;
}

napi_status napi_get_null(napi_env, napi_value* result) {
  *result = make({Value::kNull, {}});
  return napi_ok;
}

napi_status napi_create_object(napi_env, napi_value* result) {
  *result = make({Value::kObject, {}});
  return napi_ok;
}

napi_status napi_create_double(napi_env, double value, napi_value* result) {
  Value number{Value::kNumber, {}};
  number.number = value;
  *result = make(std::move(number));
  return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value object, const char* key, napi_value value) {
  value_of(object).properties[key] = value;
  return napi_ok;
}

// The module's one script function makes readline's result from a kind, a
// line and the mount information: an object whose "kernel" and "kind" are
// set in the order its source assigns them (`result.NAME = `), the kernel an
// object that, for kind 0, holds the other three; called with -1, a kernel
// and a slot, it gives back what the kernel holds there, or undefined. This
// host runs no script: it reads the names from the source and does the same.
napi_status napi_run_script(napi_env, napi_value script, napi_value* result) {
  if (value_of(script).kind != Value::kString) return napi_string_expected;
  *result = make({Value::kFunction, value_of(script).text});
  return napi_ok;
}

napi_status napi_call_function(napi_env, napi_value, napi_value function, size_t argc,
                               const napi_value* argv, napi_value* result) {
  const Value& script = value_of(function);
  if (script.kind != Value::kFunction || script.callback != nullptr || argc < 3) return napi_invalid_arg;
  if (value_of(argv[0]).kind != Value::kNumber) return napi_invalid_arg;
  const double kind = value_of(argv[0]).number;
  if (kind == -1) {
    const Value& kernel = value_of(argv[1]);
    const size_t slot = static_cast<size_t>(value_of(argv[2]).number);
    *result = kernel.kind == Value::kObject && slot < kernel.held.size() ? kernel.held[slot]
                                                                         : make({Value::kUndefined, {}});
    return napi_ok;
  }
  napi_value kernel = make({Value::kObject, {}});
  if (argc != 4) return napi_invalid_arg;
  if (kind == 0) value_of(kernel).held = {argv[1], argv[2], argv[3]};
  const std::map<std::string, napi_value> values = {{"kernel", kernel}, {"kind", argv[0]}};
  napi_value made = make({Value::kObject, {}});
  for (size_t at = script.text.find("result."); at != std::string::npos; at = script.text.find("result.", at)) {
    at += 7;
    const std::string name = script.text.substr(at, script.text.find(' ', at) - at);
    if (values.count(name) == 0) return napi_invalid_arg;
    value_of(made).properties[name] = values.at(name);
  }
  *result = made;
  return napi_ok;
}

// References keep their value as it is: this host collects nothing.
napi_status napi_create_reference(napi_env, napi_value value, uint32_t, napi_ref* result) {
  *result = reinterpret_cast<napi_ref>(value);
  return napi_ok;
}

napi_status napi_get_reference_value(napi_env, napi_ref ref, napi_value* result) {
  *result = reinterpret_cast<napi_value>(ref);
  return napi_ok;
}

napi_status napi_delete_reference(napi_env, napi_ref) { return napi_ok; }

void* instance_data = nullptr;

napi_status napi_set_instance_data(node_api_basic_env, void* data, napi_finalize, void*) {
  instance_data = data;
  return napi_ok;
}

napi_status napi_get_instance_data(node_api_basic_env, void** data) {
  *data = instance_data;
  return napi_ok;
}

napi_status napi_create_error(napi_env, napi_value, napi_value message, napi_value* result) {
  *result = make({Value::kError, value_of(message).text});
  return napi_ok;
}

napi_status napi_create_type_error(napi_env env, napi_value code, napi_value message, napi_value* result) {
  return napi_create_error(env, code, message, result);
}

napi_status napi_throw(napi_env, napi_value error) {
  pending_exception = error;
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = pending_exception != nullptr;
  return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = pending_exception;
  pending_exception = nullptr;
  return napi_ok;
}
#endif

}  // extern "C"

#ifdef FAKE_HOST_CALLS
namespace {

std::string show(napi_value value) {
  if (value == nullptr) return "no value";
  const Value& v = value_of(value);
  switch (v.kind) {
    case Value::kString: return '"' + v.text + '"';
    case Value::kNull: return "null";
    case Value::kExternal: return "a handle";
    case Value::kNumber: return std::to_string(static_cast<long long>(v.number));
    case Value::kObject: {
      if (v.wrapped || !v.held.empty()) return "a handle";
      std::string shown = "{";
      for (const auto& [key, property] : v.properties) {
        shown += (shown.size() > 1 ? ", " : "") + key + ": " + show(property);
      }
      return shown + "}";
    }
    default: return "something else";
  }
}

// Calls a registered function with the given arguments; a thrown error is
// printed in place of the result.
napi_value call_registered(napi_env env, const std::string& name, std::vector<napi_value> args) {
  Call frame{std::move(args)};
  napi_value result = registered.at(name)(env, reinterpret_cast<napi_callback_info>(&frame));
  napi_value thrown = nullptr;
  napi_get_and_clear_last_exception(env, &thrown);
  std::printf("call %s: %s\n", name.c_str(),
              thrown != nullptr ? ("threw " + value_of(thrown).text).c_str() : show(result).c_str());
  return thrown != nullptr ? nullptr : result;
}

napi_value string_value(const std::string& text) { return make({Value::kString, text}); }

void call_all_eight(napi_env env, const std::string& capture) {
  napi_value null = make({Value::kNull, {}});
  napi_value no = make({Value::kBoolean, "false"});
  std::string line;
  if (FILE* file = std::fopen(capture.c_str(), "r")) {
    for (int c; (c = std::fgetc(file)) != EOF && c != '\n';) line += static_cast<char>(c);
    std::fclose(file);
  }
  napi_value reader = call_registered(env, "createReader", {null, null, no});
  napi_value read = call_registered(env, "readline", {reader, string_value(line)});
  napi_value kernel = read != nullptr ? value_of(read).properties["kernel"] : null;
  call_registered(env, "compilerArtifactCrateName", {kernel});
  call_registered(env, "compilerArtifactFindFileByCrateType", {kernel, string_value("cdylib")});
  napi_value from_file = call_registered(env, "fromFile", {string_value(capture), null, null, no});
  napi_value artifact = call_registered(env, "findArtifact", {from_file, string_value("hello-velmoor")});
  call_registered(env, "findFileByCrateType", {artifact, string_value("cdylib")});
  napi_value from_stdin = call_registered(env, "fromStdin", {null, null, no});
  napi_value tool = call_registered(env, "findArtifact", {from_stdin, string_value("velmoor-greeter")});
  call_registered(env, "findFileByCrateType", {tool, string_value("bin")});
}

}  // namespace
#endif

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
  std::string all_eight;
  for (int i = 3; i < argc; i++) {
    std::string option = argv[i];
    if (option.rfind("pending-at=", 0) == 0) pending_at = std::atoi(option.c_str() + 11);
    if (option.rfind("set-fails-at=", 0) == 0) set_fails_at = std::atoi(option.c_str() + 13);
    if (option == "threads") threads = true;
    if (option.rfind("call=", 0) == 0) call = option.substr(5);
    if (option.rfind("all-eight=", 0) == 0) all_eight = option.substr(10);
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
  if (!all_eight.empty()) {
#ifdef FAKE_HOST_CALLS
    call_all_eight(env, all_eight);
#else
    std::fprintf(stderr, "fake host: built without FAKE_HOST_CALLS\n");
    return 2;
#endif
  }
  std::printf("done\n");
  return 0;
}
