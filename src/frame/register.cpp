#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

// The functions carry no data, so their finalizers have nothing to release.
void finalize_function(napi_env, void*, void*) noexcept {}

bool register_row(napi_env env, napi_value exports, const ExportRow& row) {
  napi_value function;
  napi_status status = node_api.napi_create_function(env, row.function_name.data(),
                                                     row.function_name.size(), row.callback,
                                                     nullptr, &function);
  if (status == napi_pending_exception) return false;
  if (status != napi_ok) fatal_status("napi_create_function", status);

  status = node_api.napi_add_finalizer(env, function, nullptr, &finalize_function, nullptr, nullptr);
  if (status != napi_ok) fatal_status("napi_add_finalizer", status);

  napi_value key;
  if (node_api.napi_create_string_utf8(env, row.property.data(), row.property.size(), &key) !=
      napi_ok) {
    return false;
  }
  return node_api.napi_set_property(env, exports, key, function) == napi_ok;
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
    fatal("unexpected exception while registering the exported functions");
  }
}

}  // namespace velmoor
