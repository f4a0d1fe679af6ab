#include "frame/node_api.h"

#include <mutex>

#include "base/format.h"
#include "base/stderr.h"
#include "platform/platform.h"

namespace velmoor {

constinit NodeApiTable node_api;

namespace {

#define VELMOOR_COUNT(name) +1
static_assert(0 VELMOOR_NODE_API_V1(VELMOOR_COUNT) == 65);
static_assert(0 VELMOOR_NODE_API_V4(VELMOOR_COUNT) == 5);
static_assert(0 VELMOOR_NODE_API_V5(VELMOOR_COUNT) == 4);
static_assert(0 VELMOOR_NODE_API_V6(VELMOOR_COUNT) == 9);
#undef VELMOOR_COUNT

// Looked up first, on its own: it tells which of the others to look for.
constexpr const char* kGetVersion = "napi_get_version";

constexpr std::string_view kNoProcessHandle = "this should never fail";
constexpr std::string_view kNoGetVersion = "Failed to find N-API version";
constexpr std::string_view kMinimumVersion = "Minimum required Node-API version {}, found {}.";
// With the loader's text, for a function the host lacks.
constexpr std::string_view kWarning = "WARN: {}\n";
// The function and the status, and where the host has some, its own text.
constexpr std::string_view kStatusReport = "{} returned {} instead of napi_ok";
constexpr std::string_view kStatusReportWithText = "{} returned {} instead of napi_ok: {}";
// A status past the names known here.
constexpr std::string_view kUnknownStatus = "status {}";

std::once_flag loaded;

template <class F>
void resolve(void* process, const char* name, F& slot) {
  std::string why;
  void* address = platform::find_host_symbol(process, name, why);
  if (address != nullptr) {
    slot = reinterpret_cast<F>(address);
    return;
  }
  (void)write_stderr(format_text(kWarning, {why}));
}

void require_version(uint32_t required, uint32_t found) {
  if (found >= required) return;
  fatal(format_text(kMinimumVersion, {std::to_string(required), std::to_string(found)}));
}

void lookup(napi_env env) {
  void* process = platform::open_host();
  if (process == nullptr) fatal(kNoProcessHandle);

  std::string why;
  void* get_version_address = platform::find_host_symbol(process, kGetVersion, why);
  if (get_version_address == nullptr) fatal(kNoGetVersion);
  auto get_version = reinterpret_cast<decltype(&::napi_get_version)>(get_version_address);
  uint32_t version = 0;
  if (napi_status status = get_version(env, &version); status != napi_ok) {
    fatal_status(HostStatus{status, env, kGetVersion});
  }

#define VELMOOR_RESOLVE(name) resolve(process, #name, node_api.name);
  require_version(1, version);
  VELMOOR_NODE_API_V1(VELMOOR_RESOLVE)
  require_version(4, version);
  VELMOOR_NODE_API_V4(VELMOOR_RESOLVE)
  require_version(5, version);
  VELMOOR_NODE_API_V5(VELMOOR_RESOLVE)
  require_version(6, version);
  VELMOOR_NODE_API_V6(VELMOOR_RESOLVE)
#undef VELMOOR_RESOLVE

  // The addresses stay valid: they belong to the host, which outlives us.
  platform::close_host(process);
}

constexpr const char* kStatusNames[] = {
    "napi_ok",
    "napi_invalid_arg",
    "napi_object_expected",
    "napi_string_expected",
    "napi_name_expected",
    "napi_function_expected",
    "napi_number_expected",
    "napi_boolean_expected",
    "napi_array_expected",
    "napi_generic_failure",
    "napi_pending_exception",
    "napi_cancelled",
    "napi_escape_called_twice",
    "napi_handle_scope_mismatch",
    "napi_callback_scope_mismatch",
    "napi_queue_full",
    "napi_closing",
    "napi_bigint_expected",
    "napi_date_expected",
    "napi_arraybuffer_expected",
    "napi_detachable_arraybuffer_expected",
    "napi_would_deadlock",
    "napi_no_external_buffers_allowed",
    "napi_cannot_run_js",
};

// The host's text for the failure just reported, or null: before the lookup
// has bound the function, or when the host's last error is not this one.
// The text itself is the host's static string; only the record it sits in is
// overwritten by the next call.
const char* host_text(const HostStatus& failed) noexcept {
  using GetLastErrorInfo = decltype(&::napi_get_last_error_info);
  if (failed.env == nullptr ||
      node_api.napi_get_last_error_info == &detail::Placeholder<GetLastErrorInfo>::call) {
    return nullptr;
  }
  const napi_extended_error_info* info = nullptr;
  if (node_api.napi_get_last_error_info(failed.env, &info) != napi_ok || info == nullptr ||
      info->error_code != failed.status) {
    return nullptr;
  }
  return info->error_message;
}

}  // namespace

void load_node_api(napi_env env) noexcept {
  std::call_once(loaded, lookup, env);
}

std::string status_name(napi_status status) {
  const auto index = static_cast<size_t>(status);
  if (index < std::size(kStatusNames)) return kStatusNames[index];
  return format_text(kUnknownStatus, {std::to_string(index)});
}

std::string status_report(const HostStatus& failed) {
  const char* said = host_text(failed);
  const std::string status = status_name(failed.status);
  if (said == nullptr || *said == '\0') return format_text(kStatusReport, {failed.function, status});
  return format_text(kStatusReportWithText, {failed.function, status, said});
}

void leave_pending() { throw PendingException{}; }

void fail_status(const HostStatus& failed, SourceLocation where) {
  fail(status_report(failed), where);
}

void fatal_status(const HostStatus& failed, SourceLocation where) {
  fatal(status_report(failed), where);
}

}  // namespace velmoor
