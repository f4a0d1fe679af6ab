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
#include "messages/line_memory.h"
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

// An artifact's handle keeps the parsed message whole, records and the
// memory they view, and frees it in one go when it is collected. It shares a
// single allocation with what it keeps (see messages/line_memory.h).
struct CompilerArtifact {
  static constexpr bool kSharesCellAllocation = true;
  BuildMessage message;  // holds an ArtifactRecord
  std::optional<MountInfo> mount;
  const ArtifactRecord& artifact() const { return std::get<ArtifactRecord>(message); }
};

struct CargoArtifact {
  BuildMessage message;  // holds an ArtifactRecord
  std::optional<MountInfo> mount;
  const ArtifactRecord& artifact() const { return std::get<ArtifactRecord>(message); }
};

using StreamRecord = std::unique_ptr<MessageStream>;

constexpr auto kCargoReader = box_kind<CargoReader>("CargoReader");
constexpr auto kCompilerArtifact = box_kind<CompilerArtifact>("CompilerArtifact");
constexpr auto kMessageStream = box_kind<StreamRecord>("MessageStream");
constexpr auto kCargoArtifact = box_kind<CargoArtifact>("CargoArtifact");

// readline's result: a new plain object, its properties set in this order
// as assignments set them (a setter on the prototype chain runs, and what it
// throws comes back to the caller).
constexpr ScriptFunction kReadlineResult{R"((function (kernel, kind) {
  const result = {};
  result.kernel = kernel;
  result.kind = kind;
  return result;
}))"};

// ------------------------------------------------------------- a line's memory

// An artifact's handle is made in the front of the line's memory
// (messages/line_memory.h).
constexpr size_t kArtifactCell = sizeof(BoxCell<CompilerArtifact>);

// The space on the stack for a line's first copy.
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

// The lookup behind both file functions: the two artifact kinds differ in
// where they come from, not in what they hold.
template <class Artifact>
Result<napi_value> file_by_crate_type(CallFrame& frame, const TypedBoxKind<Artifact>& kind) {
  Result<BoxCell<Artifact>*> cell = frame.fetch_handle(0, kind);
  if (cell.thrown()) return kThrown;
  Result<std::string> crate_type = frame.fetch_utf8(1);
  if (crate_type.thrown()) return kThrown;
  SharedUse artifact = use_shared(**cell);
  std::optional<std::string> file =
      host_file_for_crate_type(artifact.record().artifact(), artifact.record().mount, *crate_type);
  return file ? frame.make_string(*file) : frame.make_null();
}

Result<napi_value> find_file_by_crate_type(CallFrame& frame) {
  return file_by_crate_type(frame, kCargoArtifact);
}

Result<napi_value> create_reader(CallFrame& frame) {
  Result<std::optional<MountInfo>> mount = mount_info(frame, 0);
  if (mount.thrown()) return kThrown;
  // Present, but it switches nothing on: reading lines writes no progress.
  Result<napi_value> verbose = frame.fetch_argument(2);
  if (verbose.thrown()) return kThrown;
  return frame.box_record(kCargoReader, CargoReader{std::move(*mount)});
}

Result<napi_value> compiler_artifact_crate_name(CallFrame& frame) {
  Result<BoxCell<CompilerArtifact>*> cell = frame.fetch_handle(0, kCompilerArtifact);
  if (cell.thrown()) return kThrown;
  SharedUse artifact = use_shared(**cell);
  return frame.make_string(artifact.record().artifact().target.name);
}

Result<napi_value> compiler_artifact_find_file_by_crate_type(CallFrame& frame) {
  return file_by_crate_type(frame, kCompilerArtifact);
}

// The memory of a line that turns out to name the artifact reason: made
// then, for a line read from the stack, or the memory it was read into.
struct LineTarget {
  std::optional<LineMemory>& memory;
  size_t length;

  static MessageArena take(void* context) {
    auto& target = *static_cast<LineTarget*>(context);
    if (!target.memory) target.memory.emplace(LineMemory::for_records(kArtifactCell, target.length));
    return target.memory->arena();
  }
};

Result<napi_value> readline(CallFrame& frame) {
  Result<BoxCell<CargoReader>*> cell = frame.fetch_handle(0, kCargoReader);
  if (cell.thrown()) return kThrown;
  SharedUse reader = use_shared(**cell);

  // Most lines fit on the stack, where one Node-API call copies them whole
  // and they are read where they are; for a longer one the host is asked its
  // length and copies it straight into a message's memory.
  char stack_line[kStackLine];
  Result<std::optional<std::string_view>> first_copy =
      frame.fetch_short_utf8(1, stack_line, sizeof stack_line);
  if (first_copy.thrown()) return kThrown;
  std::optional<LineMemory> memory;
  std::string_view line;
  if (*first_copy) {
    line = **first_copy;
  } else {
    Result<std::string_view> copied = frame.fetch_utf8_into(
        1, [&](size_t bytes) {
          return memory.emplace(LineMemory::for_message(kArtifactCell, bytes - 1)).line();
        });
    if (copied.thrown()) return kThrown;
    line = *copied;
  }

  // Only an artifact's handle is ever passed back, so only an artifact keeps
  // its message; the handle of any other kind holds nothing. A line of
  // another kind is read in full all the same, for its verdict.
  MessageKind kind = MessageKind::kTextLine;
  BuildMessage artifact;
  if (!opens_no_object(line)) {
    LineTarget target{memory, line.size()};
    kind = read_message_line(line, ArtifactMemory{&LineTarget::take, &target, memory.has_value()},
                             artifact);
  }
  napi_value kernel;
  if (kind == MessageKind::kCompilerArtifact) {
    // The handle's cell is made in the front of the line's memory, and then
    // owns all of it; until then this does.
    CellAllocation allocation(memory->release());
    kernel = frame.box_record_in(kCompilerArtifact, allocation, std::move(artifact),
                                 reader.record().mount);
  } else {
    kernel = frame.make_object();
  }
  napi_value properties[] = {kernel, frame.make_number(static_cast<double>(kind))};
  return frame.call_script(kReadlineResult, properties);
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
