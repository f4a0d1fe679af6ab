#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

constexpr std::string_view kUnexpectedWhileRegistering =
    "unexpected exception while registering the exported functions";

// The functions carry no data, so their finalizers have nothing to release.
void finalize_function(napi_env, void*, void*) noexcept {}

bool register_row(napi_env env, napi_value exports, const ExportRow& row) {
  napi_value function;
  if (!check_fatal(host::napi_create_function(env, row.function_name.data(), row.function_name.size(),
                                              row.callback, nullptr, &function))) {
    return false;
  }
  if (!check_fatal(host::napi_add_finalizer(env, function, nullptr, &finalize_function, nullptr,
                                            nullptr))) {
    return false;
  }
  // A key or a property that cannot be made ends registration quietly: the
  // host still gets the rows made so far.
  napi_value key;
  return host::napi_create_string_utf8(env, row.property.data(), row.property.size(), &key).ok() &&
         host::napi_set_property(env, exports, key, function).ok();
}

}  // namespace

bool register_exports(napi_env env, napi_value exports, std::span<const ExportRow> rows) noexcept {
  // Outside any JavaScript call nothing can be thrown to the caller: a
  // failure here (a host function the host lacks, say) ends the process.
  try {
    for (const ExportRow& row : rows) {
      if (!register_row(env, exports, row)) return false;
    }
    return true;
  } catch (const InternalFailure& failure) {
    fatal(failure.text());
  } catch (...) {
    fatal(kUnexpectedWhileRegistering);
  }
}

}  // namespace velmoor
