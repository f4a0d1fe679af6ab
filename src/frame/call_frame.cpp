#include <climits>
#include <exception>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"
#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

// JavaScript strings are made from at most this many bytes; a longer error
// message is cut to kMessageLimit bytes and "...".
constexpr size_t kMaxStringBytes = INT_MAX - 1;
constexpr size_t kMessageLimit = INT_MAX - 3;

constexpr std::string_view kCutMark = "...";
constexpr std::string_view kTextSeparator = ": ";
constexpr std::string_view kTooLong = "a text of {} bytes is too long for a JavaScript string";
constexpr std::string_view kUnexpectedWhileThrowing =
    "unexpected exception while throwing an internal error";
constexpr std::string_view kUnexpectedWhileFetching =
    "unexpected exception while fetching the callback data";
constexpr std::string_view kUnexpected = "unexpected exception";
constexpr std::string_view kTooManyScripts = "more script functions than an environment keeps";

// The message as a JavaScript string. A host refuses strings past its own
// longest (Node's is 2^29-24 units, far below what the message cut allows),
// so a message it cannot make is cut by an eighth more each time, still at a
// character boundary and still ending in "...", until it can; one no longer
// than the prefix that still fails is not a matter of length. False when the
// environment can no longer take anything.
bool make_message(napi_env env, std::string& message, napi_value& result) {
  for (;;) {
    const HostStatus made = host::napi_create_string_utf8(env, message.data(), message.size(), &result);
    if (made.ok()) return true;
    if (made.pending() || message.size() <= kInternalErrorPrefix.size()) return check_fatal(made);
    shorten_message(message, message.size() - message.size() / 8 - kCutMark.size());
  }
}

// Throws the Error for an internal failure in place of whatever is pending.
// Nothing can be reported to JavaScript if this goes wrong, so a failure in
// here ends the process; an environment that can no longer run JavaScript
// is left as it is.
void throw_internal_error(napi_env env, std::string_view text) noexcept {
  try {
    std::string message = internal_error_message(text);
    bool pending = false;
    if (!check_fatal(host::napi_is_exception_pending(env, &pending))) return;
    if (pending) {
      napi_value discarded;
      if (!check_fatal(host::napi_get_and_clear_last_exception(env, &discarded))) return;
    }
    napi_value js_message;
    if (!make_message(env, message, js_message)) return;
    napi_value error;
    if (!check_fatal(host::napi_create_error(env, nullptr, js_message, &error))) return;
    (void)check_fatal(host::napi_throw(env, error));
  } catch (const InternalFailure& failure) {
    fatal(failure.text());
  } catch (...) {
    fatal(kUnexpectedWhileThrowing);
  }
}

}  // namespace

// The script functions an environment has compiled, each kept by a
// reference until the environment goes.
struct CompiledScripts {
  struct Entry {
    const ScriptFunction* function;
    napi_ref kept;
  };
  Entry functions[4] = {};
  size_t count = 0;

  napi_value find(napi_env env, const ScriptFunction& function) const {
    for (size_t i = 0; i < count; ++i) {
      if (functions[i].function != &function) continue;
      napi_value callee = nullptr;
      check(host::napi_get_reference_value(env, functions[i].kept, &callee));
      return callee;
    }
    return nullptr;
  }

  static void finalize(napi_env env, void* data, void*) noexcept {
    auto* compiled = static_cast<CompiledScripts*>(data);
    for (size_t i = 0; i < compiled->count; ++i) {
      (void)host::napi_delete_reference(env, compiled->functions[i].kept);
    }
    delete compiled;
  }
};

void shorten_message(std::string& message, size_t limit) {
  if (message.size() < limit + kCutMark.size()) return;
  // Cut before the character that would straddle the limit.
  message.resize(floor_char_boundary(message, limit));
  message += kCutMark;
}

std::string internal_error_message(std::string_view text) {
  std::string message;
  message.reserve(kInternalErrorPrefix.size() + kTextSeparator.size() + text.size());
  message += kInternalErrorPrefix;
  if (!text.empty()) {
    message += kTextSeparator;
    message += text;
  }
  shorten_message(message, kMessageLimit);
  return message;
}

napi_value run_routine(napi_env env, napi_callback_info info, Routine routine) noexcept {
  CallFrame frame(env, info);
  try {
    if (!frame.enter()) return nullptr;
  } catch (const InternalFailure& failure) {
    fatal(failure.text());
  } catch (...) {
    fatal(kUnexpectedWhileFetching);
  }

  try {
    Result<napi_value> result = routine(frame);
    return result.thrown() ? nullptr : *result;
  } catch (const PendingException&) {
    // The host gets back what it has pending, or, in an environment that is
    // being stopped, nothing: there is no one left to throw to.
  } catch (const InternalFailure& failure) {
    throw_internal_error(env, failure.text());
  } catch (const std::exception& unexpected) {
    // Reported like any internal failure, from where it was caught.
    InternalFailure failure(unexpected.what());
    throw_internal_error(env, failure.text());
  } catch (...) {
    InternalFailure failure{std::string(kUnexpected)};
    throw_internal_error(env, failure.text());
  }
  return nullptr;
}

bool CallFrame::enter() {
  // One Node-API call for the call's data (the exported functions carry
  // none) and its first arguments, all that any routine takes, made where
  // nothing could be thrown to JavaScript yet.
  size_t argc = std::size(inline_args_);
  void* data = nullptr;
  if (!check_fatal(host::napi_get_cb_info(env_, info_, &argc, inline_args_, nullptr, &data))) {
    return false;
  }
  argc_ = argc;
  argv_ = inline_args_;
  return true;
}

void CallFrame::fetch_more_arguments() {
  more_args_.reset(new napi_value[argc_]);
  size_t again = argc_;
  check(host::napi_get_cb_info(env_, info_, &again, more_args_.get(), nullptr, nullptr));
  argv_ = more_args_.get();
}

Result<napi_value> CallFrame::fetch_argument(size_t i) {
  if (i >= argc_) return throw_type_error(kNotEnoughArguments);
  if (i >= std::size(inline_args_) && argv_ == inline_args_) fetch_more_arguments();
  return argv_[i];
}

Result<napi_value> CallFrame::fetch_string_bytes(size_t i, char* buffer, size_t size,
                                                 size_t& result) {
  Result<napi_value> value = fetch_argument(i);
  if (value.thrown()) return kThrown;
  const HostStatus read = host::napi_get_value_string_utf8(env_, *value, buffer, size, &result);
  if (read.status == napi_string_expected) return throw_type_error(kNotAString);
  check(read);
  return value;
}

Result<std::optional<std::string_view>> CallFrame::fetch_short_utf8(size_t i, char* buffer,
                                                                    size_t size) {
  // The host copies whole characters only, so a string that it had to cut
  // leaves fewer unused bytes in the buffer than the longest character takes.
  constexpr size_t kLongestCharacter = 4;
  size_t copied = 0;
  if (fetch_string_bytes(i, buffer, size, copied).thrown()) return kThrown;
  if (copied + kLongestCharacter < size) return std::optional(std::string_view(buffer, copied));
  return std::optional<std::string_view>();
}

Result<std::string> CallFrame::fetch_utf8(size_t i) {
  size_t length = 0;
  Result<napi_value> value = fetch_string_bytes(i, nullptr, 0, length);
  if (value.thrown()) return kThrown;
  return utf8_text(*value, length);
}

std::string CallFrame::utf8_of(napi_value string) {
  size_t length = 0;
  check(host::napi_get_value_string_utf8(env_, string, nullptr, 0, &length));
  return utf8_text(string, length);
}

std::string CallFrame::utf8_text(napi_value string, size_t length) {
  // Sized at construction: exactly one allocation of length + 1 bytes (none
  // for short strings), which the host fills including the terminating zero.
  std::string text(length, '\0');
  text.resize(copy_utf8(string, text.data(), length + 1));
  return text;
}

napi_valuetype CallFrame::type_of(napi_value value) {
  napi_valuetype type;
  check(host::napi_typeof(env_, value, &type));
  return type;
}

bool CallFrame::is_null_or_undefined(napi_value value) {
  const napi_valuetype type = type_of(value);
  return type == napi_null || type == napi_undefined;
}

bool CallFrame::is_undefined(napi_value value) { return type_of(value) == napi_undefined; }

bool CallFrame::is_true(napi_value value) {
  napi_value js_true;
  check(host::napi_get_boolean(env_, true, &js_true));
  bool equal = false;
  check(host::napi_strict_equals(env_, value, js_true, &equal));
  return equal;
}

size_t CallFrame::copy_utf8(napi_value value, char* buffer, size_t size) {
  size_t copied = 0;
  check(host::napi_get_value_string_utf8(env_, value, buffer, size, &copied));
  return copied;
}

napi_value CallFrame::make_string(std::string_view text) {
  if (text.size() > kMaxStringBytes) {
    fail(format_text(kTooLong, {std::to_string(text.size())}));
  }
  napi_value result;
  check(host::napi_create_string_utf8(env_, text.data(), text.size(), &result));
  return result;
}

napi_value CallFrame::make_null() {
  napi_value result;
  check(host::napi_get_null(env_, &result));
  return result;
}

napi_value CallFrame::make_object() {
  napi_value result;
  check(host::napi_create_object(env_, &result));
  return result;
}

napi_value CallFrame::make_number(double number) {
  napi_value result;
  check(host::napi_create_double(env_, number, &result));
  return result;
}

Result<napi_value> CallFrame::call_script(const ScriptFunction& function,
                                          std::span<napi_value> args) {
  void* data = nullptr;
  check(host::napi_get_instance_data(env_, &data));
  auto* compiled = static_cast<CompiledScripts*>(data);
  napi_value callee = compiled == nullptr ? nullptr : compiled->find(env_, function);
  if (callee == nullptr) callee = compile(function, compiled);

  napi_value result;
  if (!ran(host::napi_call_function(env_, callee, callee, args.size(), args.data(), &result))) {
    return kThrown;
  }
  return result;
}

bool CallFrame::ran(const HostStatus& call) {
  if (call.ok()) return true;
  if (call.pending()) return false;
  // What the script threw, or the stop of an environment that is being
  // terminated, may be left pending behind another status
  // (napi_generic_failure); it is the caller's. The host's text goes first,
  // since asking about the exception replaces it.
  std::string report = status_report(call);
  bool pending = false;
  check(host::napi_is_exception_pending(env_, &pending));
  if (pending) return false;
  fail(std::move(report));
}

napi_value CallFrame::compile(const ScriptFunction& function, CompiledScripts*& compiled) {
  if (compiled == nullptr) {
    auto made = std::make_unique<CompiledScripts>();
    check(host::napi_set_instance_data(env_, made.get(), &CompiledScripts::finalize, nullptr));
    compiled = made.release();
  }
  if (compiled->count == std::size(compiled->functions)) fail(std::string(kTooManyScripts));
  napi_value callee;
  if (!ran(host::napi_run_script(env_, make_string(function.source), &callee))) leave_pending();
  napi_ref kept;
  check(host::napi_create_reference(env_, callee, 1, &kept));
  compiled->functions[compiled->count++] = {&function, kept};
  return callee;
}

Thrown CallFrame::throw_type_error(std::string_view text) {
  napi_value message = make_string(text);
  napi_value error;
  check(host::napi_create_type_error(env_, nullptr, message, &error));
  check(host::napi_throw(env_, error));
  return kThrown;
}

}  // namespace velmoor
