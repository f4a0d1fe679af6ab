// The metadata reply: the JSON line picked out of the command's output and
// mapped onto WorkspaceMetadata, one table per record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/mapper.h"
#include "json/reader.h"
#include "metadata/metadata.h"

namespace velmoor {
namespace {

using json::defaulted;
using json::nullable;
using json::optional;
using json::Reader;
using json::required;

// The outermost object is level 1; a 128th level is refused.
constexpr unsigned kMaxDepth = 127;

// What the "invalid type" messages say was expected.
constexpr std::string_view kExpectedStringOrNull = "a string or null";
constexpr std::string_view kExpectedStrings = "a sequence of strings";
constexpr std::string_view kExpectedVersion = "a semantic version string";
constexpr std::string_view kExpectedVersionReq = "a version requirement string";
constexpr std::string_view kExpectedPlatform = "a platform string or null";
constexpr std::string_view kExpectedFeatures = "a map of features";
constexpr std::string_view kExpectedFormatVersion = "a non-negative integer";
constexpr std::string_view kExpectedPackages = "a sequence of packages";
constexpr std::string_view kExpectedDependencies = "a sequence of dependencies";
constexpr std::string_view kExpectedTargets = "a sequence of targets";
constexpr std::string_view kExpectedNodes = "a sequence of nodes";
constexpr std::string_view kExpectedNodeDeps = "a sequence of node dependencies";
constexpr std::string_view kExpectedDepKinds = "a sequence of dependency kinds";
constexpr std::string_view kExpectedWorkspace = "a workspace metadata object";
constexpr std::string_view kExpectedPackage = "a package object";
constexpr std::string_view kExpectedDependency = "a dependency object";
constexpr std::string_view kExpectedResolve = "a resolve object or null";
constexpr std::string_view kExpectedNode = "a node object";
constexpr std::string_view kExpectedNodeDep = "a node dependency object";
constexpr std::string_view kExpectedDepKind = "a dependency kind object";

using Features = std::map<std::string, std::vector<std::string>>;

// Slots for package keys that are checked for their type and then dropped.
struct UnkeptString {};   // a string, or null where the key is optional
struct UnkeptStrings {};  // a sequence of strings
struct UnkeptValue {};    // any value, checked in full
// A value kept as the JSON text it is written as.
struct JsonText {
  std::string& text;
};

// Keys not listed are skipped for their syntax alone: whatever a newer Cargo
// puts there, however deep, is not ours to judge. Cargo writes the keys of
// each record in one order, which the tables follow where the order of
// missing keys allows.
class ReplyMapper
    : public json::ObjectMapper<ReplyMapper, json::Unlisted::kSyntaxOnly, json::KeyOrder::kTable> {
 public:
  using ObjectMapper::ObjectMapper;
  using ObjectMapper::value;

  bool value(std::optional<std::string>& s) { return r_.read_string(s.emplace(), kExpectedStringOrNull); }
  bool value(std::vector<std::string>& list) {
    return sequence(kExpectedStrings, [&] { return r_.read_string(list.emplace_back()); });
  }
  bool value(uint64_t& n) { return r_.read_u64(n, kExpectedFormatVersion); }
  bool value(Features& features);

  // The small languages fail at the cursor, which then stands just past the
  // string that did not parse.
  bool value(SemVer& version) { return language(version, kExpectedVersion, parse_semver); }
  bool value(VersionReq& req) { return language(req, kExpectedVersionReq, parse_version_req); }
  bool value(std::optional<PlatformSpec>& platform) {
    return language(platform.emplace(), kExpectedPlatform, parse_platform);
  }

  bool value(std::vector<PackageRecord>& list) { return records(list, kExpectedPackages); }
  bool value(std::vector<DependencyRecord>& list) { return records(list, kExpectedDependencies); }
  bool value(std::vector<TargetRecord>& list) { return records(list, kExpectedTargets); }
  bool value(std::vector<NodeRecord>& list) { return records(list, kExpectedNodes); }
  bool value(std::vector<NodeDepRecord>& list) { return records(list, kExpectedNodeDeps); }
  bool value(std::vector<DepKindRecord>& list) { return records(list, kExpectedDepKinds); }

  bool value(UnkeptString) {
    std::string_view ignored;
    return r_.read_string_view(ignored, kExpectedStringOrNull);
  }
  bool value(UnkeptStrings) {
    std::string_view ignored;
    return sequence(kExpectedStrings, [&] { return r_.read_string_view(ignored); });
  }
  bool value(UnkeptValue) { return r_.skip_value(); }
  bool value(JsonText json) {
    std::string_view raw;
    if (!r_.skip_value(&raw)) return false;
    json.text.assign(raw);
    return true;
  }

 private:
  // An array, each element read by `read_one`.
  template <class ReadOne>
  bool sequence(std::string_view expected, ReadOne&& read_one) {
    if (!r_.begin_array(expected)) return false;
    while (r_.next_element()) {
      if (!read_one()) return false;
    }
    return !r_.failed();
  }
  template <class R>
  bool records(std::vector<R>& list, std::string_view expected) {
    return sequence(expected, [&] { return value(list.emplace_back()); });
  }

  template <class T, class Parse>
  bool language(T& out, std::string_view expected, Parse&& parse) {
    std::string_view text;
    if (!r_.read_string_view(text, expected)) return false;
    if (auto problem = parse(text, out)) return r_.error(std::move(*problem));
    return true;
  }
};

// Feature names map to the features and dependencies they enable.
bool ReplyMapper::value(Features& features) {
  if (!r_.begin_object(kExpectedFeatures)) return false;
  std::string_view key;
  while (r_.next_member(key)) {
    auto [slot, inserted] = features.try_emplace(std::string(key));
    if (!inserted) return duplicate_field(slot->first);
    if (!value(slot->second)) return false;
  }
  return !r_.failed();
}

// ------------------------------------------------------------------ the tables

bool map(ReplyMapper& m, DependencyRecord& d) {
  return m.object(kExpectedDependency,
                  required("name", d.name),
                  optional("source", d.source),
                  required("req", d.req),
                  nullable("kind", d.kind),
                  optional("rename", d.rename),
                  required("optional", d.optional),
                  required("uses_default_features", d.uses_default_features),
                  required("features", d.features),
                  optional("target", d.target),
                  optional("registry", d.registry),
                  optional("path", d.path));
}

// Of the keys not kept, each is still held to its type.
bool map(ReplyMapper& m, PackageRecord& p) {
  return m.object(kExpectedPackage,
                  required("name", p.name),
                  required("version", p.version),
                  required("id", p.id),
                  optional("license", UnkeptString{}),
                  optional("license_file", UnkeptString{}),
                  optional("description", UnkeptString{}),
                  optional("source", UnkeptString{}),
                  required("dependencies", p.dependencies),
                  required("targets", p.targets),
                  required("features", p.features),
                  required("manifest_path", p.manifest_path),
                  defaulted("metadata", UnkeptValue{}),
                  optional("publish", UnkeptStrings{}),
                  defaulted("authors", UnkeptStrings{}),
                  defaulted("categories", UnkeptStrings{}),
                  defaulted("keywords", UnkeptStrings{}),
                  optional("readme", UnkeptString{}),
                  optional("repository", UnkeptString{}),
                  optional("homepage", UnkeptString{}),
                  optional("documentation", UnkeptString{}),
                  defaulted("edition", p.edition),
                  optional("links", UnkeptString{}),
                  optional("default_run", UnkeptString{}),
                  optional("rust_version", UnkeptString{}));
}

bool map(ReplyMapper& m, DepKindRecord& k) {
  return m.object(kExpectedDepKind,
                  nullable("kind", k.kind),
                  optional("target", k.target));
}

bool map(ReplyMapper& m, NodeDepRecord& d) {
  return m.object(kExpectedNodeDep,
                  required("name", d.name),
                  required("pkg", d.pkg),
                  defaulted("dep_kinds", d.dep_kinds));
}

bool map(ReplyMapper& m, NodeRecord& n) {
  return m.object(kExpectedNode,
                  required("id", n.id),
                  required("dependencies", n.dependencies),
                  defaulted("deps", n.deps),
                  defaulted("features", n.features));
}

bool map(ReplyMapper& m, ResolveRecord& g) {
  return m.object(kExpectedResolve,
                  required("nodes", g.nodes),
                  optional("root", g.root));
}

bool map(ReplyMapper& m, WorkspaceMetadata& w) {
  return m.object(kExpectedWorkspace,
                  required("packages", w.packages),
                  required("workspace_members", w.workspace_members),
                  optional("resolve", w.resolve),
                  required("workspace_root", w.workspace_root),
                  required("target_directory", w.target_directory),
                  defaulted("metadata", JsonText{w.metadata}),
                  required("version", w.version));
}

MetadataError json_error(const Reader& r) {
  json::Error e = r.error();
  MetadataError error;
  error.kind = MetadataError::Kind::kMetadataJson;
  error.text = std::move(e.message);
  error.line = e.line;
  error.column = e.column;
  return error;
}

}  // namespace

MetadataResult parse_workspace_metadata(std::string_view line) {
  json::Options options;
  options.max_depth = kMaxDepth;
  Reader r(line, options);
  WorkspaceMetadata metadata;
  ReplyMapper m(r);
  if (!map(m, metadata) || !r.finish()) return json_error(r);
  return metadata;
}

MetadataResult parse_metadata_output(std::string_view out) {
  // Lines end at each line feed, which takes a carriage return before it
  // along; only the first byte decides, so the JSON line's own trailing
  // carriage return (if it is the last line) is left for the reader, to
  // which it is whitespace.
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string_view line = out.substr(start, end == std::string_view::npos ? out.size() - start : end - start);
    bool cut_at_feed = end != std::string_view::npos;
    if (cut_at_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '{') return parse_workspace_metadata(line);
    if (!cut_at_feed) break;
    start = end + 1;
  }
  MetadataError error;
  error.kind = MetadataError::Kind::kNoJsonLine;
  return error;
}

}  // namespace velmoor
