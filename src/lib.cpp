// The module's entry point, its export table and the eight native routines.
// Each routine fetches and tests its arguments through the call frame, in
// its function's fixed order, calls the core, and boxes or converts what
// comes back.
#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/owned_fd.h"
#include "frame/frame.h"
#include "frame/node_api.h"
#include "messages/messages.h"
#include "messages/records.h"
#include "mount.h"
#include "stream/search.h"
#include "stream/stream.h"

namespace velmoor {
namespace {

// ------------------------------------------------------------- records

// Passed back on every readline call, and made once for many of them.
struct CargoReader {
  static constexpr BoxForm kBoxForm = BoxForm::kExternal;
  std::optional<MountInfo> mount;
};

struct CargoArtifact {
  BuildMessage message;  // holds an ArtifactRecord
  std::optional<MountInfo> mount;
  const ArtifactRecord& artifact() const { return std::get<ArtifactRecord>(message); }
};

using StreamRecord = std::unique_ptr<MessageStream>;

constexpr auto kCargoReader = box_kind<CargoReader>("CargoReader");
constexpr auto kMessageStream = box_kind<StreamRecord>("MessageStream");
constexpr auto kCargoArtifact = box_kind<CargoArtifact>("CargoArtifact");

// readline's results and what their kernels hold. Called with a kind, the
// function makes the result: a new plain object, its properties set in this
// order as assignments set them (a setter on the prototype chain runs, and
// what it throws comes back to the caller), its kernel a new empty object.
// The kernel of a compiler artifact holds the line, the mount point and the
// manifest path (null when there are none) in private fields stamped onto
// that plain object, which no other code can read, change or give to an
// object of its own; the garbage collector frees them with the kernel, and
// no finalizer runs. Called with -1, a value and a slot, the function gives
// back what the value holds in that slot (kSlotLine, kSlotMountPoint,
// kSlotManifestPath), or undefined when the value is no such kernel.
constexpr ScriptFunction kReadlineResult{R"((function () {
  class Plain {
    constructor(object) {
      return object;
    }
  }
  class ArtifactKernel extends Plain {
    #line;
    #mountPoint;
    #manifestPath;
    constructor(object, line, mountPoint, manifestPath) {
      super(object);
      this.#line = line;
      this.#mountPoint = mountPoint;
      this.#manifestPath = manifestPath;
    }
    static held(value, slot) {
      // Reading a private field of a value without it throws, and nothing
      // else of the value runs (a proxy's traps, a getter); older engines
      // have no other way to ask.
      try {
        return slot === 0 ? value.#line : slot === 1 ? value.#mountPoint : value.#manifestPath;
      } catch {
        return undefined;
      }
    }
  }
  return function (kind, line, mountPoint, manifestPath) {
    if (kind === -1) return ArtifactKernel.held(line, mountPoint);
    const kernel = {};
    if (kind === 0) new ArtifactKernel(kernel, line, mountPoint, manifestPath);
    const result = {};
    result.kernel = kernel;
    result.kind = kind;
    return result;
  };
})())"};
constexpr double kSlotLine = 0;
constexpr double kSlotMountPoint = 1;
constexpr double kSlotManifestPath = 2;

// The type name of an artifact's kernel, as the downcast error names it.
constexpr std::string_view kCompilerArtifact = "CompilerArtifact";

// What cannot happen: the kernels are made by readline alone.
constexpr std::string_view kNoLongerAnArtifact = "a compiler artifact's line no longer reads as one";
constexpr std::string_view kNotAKernel = "a compiler artifact's kernel is no longer one";

// The space on the stack for a line's copy.
constexpr size_t kStackLine = 4096;

// ------------------------------------------------------------- arguments

// The mount point at `i` and, only when that is a string, the manifest path
// at `i + 1`.
Result<std::optional<MountInfo>> mount_info(CallFrame& frame, size_t i) {
  Result<napi_value> mount_point = frame.fetch_argument(i);
  if (mount_point.thrown()) return kThrown;
  if (frame.is_null_or_undefined(*mount_point)) return std::optional<MountInfo>();

  Result<std::string> mount_text = frame.fetch_utf8(i);
  if (mount_text.thrown()) return kThrown;

  MountInfo mount{std::move(*mount_text), std::nullopt};
  Result<napi_value> manifest = frame.fetch_argument(i + 1);
  if (manifest.thrown()) return kThrown;
  if (!frame.is_null_or_undefined(*manifest)) {
    Result<std::string> manifest_text = frame.fetch_utf8(i + 1);
    if (manifest_text.thrown()) return kThrown;
    mount.manifest_path = std::move(*manifest_text);
  }
  return std::optional<MountInfo>(std::move(mount));
}

Result<bool> fetch_verbose(CallFrame& frame, size_t i) {
  Result<napi_value> verbose = frame.fetch_argument(i);
  if (verbose.thrown()) return kThrown;
  return frame.is_true(*verbose);
}

// ------------------------------------------------------------- routines

Result<napi_value> from_stdin(CallFrame& frame) {
  Result<std::optional<MountInfo>> mount = mount_info(frame, 0);
  if (mount.thrown()) return kThrown;
  Result<bool> verbose = fetch_verbose(frame, 2);
  if (verbose.thrown()) return kThrown;
  return frame.box_record(kMessageStream, MessageStream::over_stdin(*verbose, std::move(*mount)));
}

Result<napi_value> from_file(CallFrame& frame) {
  Result<std::string> path = frame.fetch_utf8(0);
  if (path.thrown()) return kThrown;
  Result<std::optional<MountInfo>> mount = mount_info(frame, 1);
  if (mount.thrown()) return kThrown;

  std::variant<OwnedFd, OpenError> opened = open_message_file(*path);
  if (const auto* error = std::get_if<OpenError>(&opened)) fail(open_failure_text(*path, *error));
  OwnedFd file = std::get<OwnedFd>(std::move(opened));

  Result<bool> verbose = fetch_verbose(frame, 3);
  if (verbose.thrown()) return kThrown;
  return frame.box_record(kMessageStream,
                          MessageStream::over_file(std::move(file), *verbose, std::move(*mount)));
}

Result<napi_value> find_artifact(CallFrame& frame) {
  Result<BoxCell<StreamRecord>*> cell = frame.fetch_handle(0, kMessageStream);
  if (cell.thrown()) return kThrown;
  Result<std::string> crate_name = frame.fetch_utf8(1);
  if (crate_name.thrown()) return kThrown;

  std::optional<CargoArtifact> found;
  {
    ExclusiveUse stream = use_exclusive(**cell);
    MessageStream& source = *stream.record();
    if (std::optional<BuildMessage> artifact = find_artifact(source, *crate_name)) {
      found = CargoArtifact{std::move(*artifact), source.mount()};
    }
  }
  if (!found) return frame.make_null();
  return frame.box_record(kCargoArtifact, std::move(*found));
}

Result<napi_value> find_file_by_crate_type(CallFrame& frame) {
  Result<BoxCell<CargoArtifact>*> cell = frame.fetch_handle(0, kCargoArtifact);
  if (cell.thrown()) return kThrown;
  Result<std::string> crate_type = frame.fetch_utf8(1);
  if (crate_type.thrown()) return kThrown;
  SharedUse artifact = use_shared(**cell);
  std::optional<std::string> file =
      host_file_for_crate_type(artifact.record().artifact(), artifact.record().mount, *crate_type);
  return file ? frame.make_string(*file) : frame.make_null();
}

Result<napi_value> create_reader(CallFrame& frame) {
  Result<std::optional<MountInfo>> mount = mount_info(frame, 0);
  if (mount.thrown()) return kThrown;
  // Present, but it switches nothing on: reading lines writes no progress.
  Result<napi_value> verbose = frame.fetch_argument(2);
  if (verbose.thrown()) return kThrown;
  return frame.box_record(kCargoReader, CargoReader{std::move(*mount)});
}

// What the kernel of a compiler artifact holds in `slot`; nothing when the
// value is no such kernel.
Result<std::optional<napi_value>> kernel_slot(CallFrame& frame, napi_value kernel, double slot) {
  napi_value args[] = {frame.make_number(-1), kernel, frame.make_number(slot)};
  Result<napi_value> held = frame.call_script(kReadlineResult, args);
  if (held.thrown()) return kThrown;
  if (frame.is_undefined(*held)) return std::optional<napi_value>();
  return std::optional<napi_value>(*held);
}

struct Kernel {
  napi_value kernel;
  napi_value line;
};

// Argument i, which must be the kernel of a compiler artifact.
Result<Kernel> fetch_kernel(CallFrame& frame, size_t i) {
  Result<napi_value> kernel = frame.fetch_argument(i);
  if (kernel.thrown()) return kThrown;
  Result<std::optional<napi_value>> line = kernel_slot(frame, *kernel, kSlotLine);
  if (line.thrown()) return kThrown;
  if (!*line) {
    std::string text(kDowncastPrefix);
    text += kCompilerArtifact;
    return frame.throw_type_error(text);
  }
  return Kernel{*kernel, **line};
}

// A text the kernel holds in `slot`, or nothing where it holds null.
Result<std::optional<std::string>> kernel_text(CallFrame& frame, const Kernel& kernel, double slot) {
  Result<std::optional<napi_value>> held = kernel_slot(frame, kernel.kernel, slot);
  if (held.thrown()) return kThrown;
  if (!*held) fail(std::string(kNotAKernel));
  if (frame.is_null_or_undefined(**held)) return std::optional<std::string>();
  return std::optional<std::string>(frame.utf8_of(**held));
}

// The kernel's line read again, by the rule that found it an artifact.
BuildMessage artifact_of(CallFrame& frame, const Kernel& kernel) {
  BuildMessage message = parse_message_line(frame.utf8_of(kernel.line));
  if (kind_of(message) != MessageKind::kCompilerArtifact) fail(std::string(kNoLongerAnArtifact));
  return message;
}

Result<napi_value> compiler_artifact_crate_name(CallFrame& frame) {
  Result<Kernel> kernel = fetch_kernel(frame, 0);
  if (kernel.thrown()) return kThrown;
  BuildMessage message = artifact_of(frame, *kernel);
  return frame.make_string(std::get<ArtifactRecord>(message).target.name);
}

Result<napi_value> compiler_artifact_find_file_by_crate_type(CallFrame& frame) {
  Result<Kernel> kernel = fetch_kernel(frame, 0);
  if (kernel.thrown()) return kThrown;
  Result<std::string> crate_type = frame.fetch_utf8(1);
  if (crate_type.thrown()) return kThrown;
  Result<std::optional<std::string>> mount_point = kernel_text(frame, *kernel, kSlotMountPoint);
  if (mount_point.thrown()) return kThrown;
  std::optional<MountInfo> mount;
  if (*mount_point) {
    Result<std::optional<std::string>> manifest_path = kernel_text(frame, *kernel, kSlotManifestPath);
    if (manifest_path.thrown()) return kThrown;
    mount = MountInfo{std::move(**mount_point), std::move(*manifest_path)};
  }
  BuildMessage message = artifact_of(frame, *kernel);
  std::optional<std::string> file =
      host_file_for_crate_type(std::get<ArtifactRecord>(message), mount, *crate_type);
  return file ? frame.make_string(*file) : frame.make_null();
}

Result<napi_value> readline(CallFrame& frame) {
  Result<BoxCell<CargoReader>*> cell = frame.fetch_handle(0, kCargoReader);
  if (cell.thrown()) return kThrown;
  SharedUse reader = use_shared(**cell);

  // Most lines fit on the stack, where one Node-API call copies them whole;
  // a longer one is asked its length and copied into memory of its own.
  char stack_line[kStackLine];
  Result<std::optional<std::string_view>> first_copy =
      frame.fetch_short_utf8(1, stack_line, sizeof stack_line);
  if (first_copy.thrown()) return kThrown;
  std::string long_line;
  std::string_view line;
  if (*first_copy) {
    line = **first_copy;
  } else {
    Result<std::string> copied = frame.fetch_utf8(1);
    if (copied.thrown()) return kThrown;
    long_line = std::move(*copied);
    line = long_line;
  }

  // The line is checked in full, and nothing of it is built: an artifact's
  // kernel keeps the line itself, and reads it again when it is asked.
  const MessageKind kind = opens_no_object(line) ? MessageKind::kTextLine : message_kind(line);
  // An artifact's kernel has its own copy of the mount information.
  const std::optional<MountInfo>& mount = reader.record().mount;
  const bool mounted = kind == MessageKind::kCompilerArtifact && mount.has_value();
  napi_value args[] = {
      frame.make_number(static_cast<double>(kind)),
      *frame.fetch_argument(1),
      mounted ? frame.make_string(mount->mount_point) : frame.make_null(),
      mounted && mount->manifest_path ? frame.make_string(*mount->manifest_path) : frame.make_null(),
  };
  return frame.call_script(kReadlineResult, args);
}

// ------------------------------------------------------------- export table

constexpr std::array<ExportRow, 8> kExports{{
    {"fromStdin", "velmoor::from_stdin", &call_entry<from_stdin>},
    {"fromFile", "velmoor::from_file", &call_entry<from_file>},
    {"findArtifact", "velmoor::find_artifact", &call_entry<find_artifact>},
    {"findFileByCrateType", "velmoor::find_file_by_crate_type",
     &call_entry<find_file_by_crate_type>},
    {"createReader", "velmoor::create_reader", &call_entry<create_reader>},
    {"compilerArtifactCrateName", "velmoor::compiler_artifact_crate_name",
     &call_entry<compiler_artifact_crate_name>},
    {"compilerArtifactFindFileByCrateType", "velmoor::compiler_artifact_find_file_by_crate_type",
     &call_entry<compiler_artifact_find_file_by_crate_type>},
    {"readline", "velmoor::readline", &call_entry<readline>},
}};

}  // namespace

// The module initialiser: the eight functions, in table order.
bool main(napi_env env, napi_value exports) { return register_exports(env, exports, kExports); }

}  // namespace velmoor

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  velmoor::load_node_api(env);
  // Registration that stopped early leaves the rows before it in place; the
  // host gets the exports object either way.
  (void)velmoor::main(env, exports);
  return exports;
}
