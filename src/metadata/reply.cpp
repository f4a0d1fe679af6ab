// The metadata reply: the JSON line picked out of the command's output and
// mapped onto WorkspaceMetadata. Each record is one function whose switch
// reads like its table: key, type, presence.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.h"
#include "metadata/metadata.h"

namespace velmoor {
namespace {

using json::Reader;

// The outermost object is level 1; a 128th level is refused.
constexpr unsigned kMaxDepth = 127;

// In TargetEdition's order.
constexpr std::string_view kEditions[] = {"2015", "2018", "2021", "2024", "2027", "2030"};
static_assert(std::size(kEditions) == static_cast<size_t>(TargetEdition::k2030) + 1);

// The keys of one record, by position; a bit per position marks the keys seen.
using Keys = std::span<const std::string_view>;

// Cargo writes the keys of a record in one fixed order, and the tables list
// them in that order, so the key after the last one found is tried first.
int find_key(Keys keys, std::string_view key, size_t hint) noexcept {
  if (hint < keys.size() && keys[hint] == key) return static_cast<int>(hint);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Walks the members of an object, handing each listed key's position to
// `on_key` (which reads the value) and skipping every other value for its
// syntax alone: whatever a newer Cargo puts there, however deep, is not ours
// to judge. A listed key given twice fails before its second value is read.
template <typename OnKey>
bool members(Reader& r, Keys keys, std::string_view expected, uint64_t& seen, OnKey&& on_key) {
  if (!r.begin_object(expected)) return false;
  std::string_view key;
  size_t hint = 0;
  while (r.next_member(key)) {
    int index = find_key(keys, key, hint);
    if (index < 0) {
      if (!r.skip_syntax()) return false;
      continue;
    }
    hint = static_cast<size_t>(index) + 1;
    uint64_t bit = uint64_t{1} << index;
    if (seen & bit) return r.duplicate_field(keys[static_cast<size_t>(index)]);
    seen |= bit;
    if (!on_key(index)) return false;
  }
  return !r.failed();
}

// After the closing brace: every required key must have been seen.
bool required(Reader& r, Keys keys, uint64_t seen, std::initializer_list<int> needed) {
  for (int index : needed) {
    if (!(seen & (uint64_t{1} << index))) return r.missing_field(keys[static_cast<size_t>(index)]);
  }
  return true;
}

bool string_array(Reader& r, std::vector<std::string>& out) {
  if (!r.begin_array("a sequence of strings")) return false;
  while (r.next_element()) {
    if (!r.read_string(out.emplace_back())) return false;
  }
  return !r.failed();
}

bool optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  return r.read_string(out.emplace(), "a string or null");
}

// Value type checks for keys whose values are not kept.
bool check_optional_string(Reader& r) {
  std::string_view ignored;
  return r.consume_null() || r.read_string_view(ignored, "a string or null");
}

bool check_string_array(Reader& r) {
  if (!r.begin_array("a sequence of strings")) return false;
  std::string_view ignored;
  while (r.next_element()) {
    if (!r.read_string_view(ignored)) return false;
  }
  return !r.failed();
}

bool check_optional_string_array(Reader& r) { return r.consume_null() || check_string_array(r); }

bool edition(Reader& r, TargetEdition& out) {
  std::string_view text;
  if (!r.read_string_view(text, "an edition string")) return false;
  uint8_t index = 0;
  for (std::string_view e : kEditions) {
    if (text == e) {
      out = static_cast<TargetEdition>(index);
      return true;
    }
    ++index;
  }
  return r.unknown_variant(r.offset(), text,
                           {kEditions[0], kEditions[1], kEditions[2], kEditions[3], kEditions[4], kEditions[5]});
}

// The small languages fail at the cursor, which then stands just past the
// string that did not parse.
bool semver(Reader& r, SemVer& out) {
  std::string_view text;
  if (!r.read_string_view(text, "a semantic version string")) return false;
  if (auto problem = parse_semver(text, out)) return r.error(*problem);
  return true;
}

bool version_req(Reader& r, VersionReq& out) {
  std::string_view text;
  if (!r.read_string_view(text, "a version requirement string")) return false;
  if (auto problem = parse_version_req(text, out)) return r.error(*problem);
  return true;
}

bool optional_platform(Reader& r, std::optional<PlatformSpec>& out) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!r.read_string_view(text, "a platform string or null")) return false;
  if (auto problem = parse_platform(text, out.emplace())) return r.error(*problem);
  return true;
}

bool optional_kind(Reader& r, std::optional<std::string>& out) { return optional_string(r, out); }

bool target(Reader& r, TargetRecord& t) {
  static constexpr std::string_view kKeys[] = {"kind", "crate_types", "name", "src_path", "edition",
                                               "required-features", "doc", "doctest", "test"};
  enum { kKind, kCrateTypes, kName, kSrcPath, kEdition, kRequiredFeatures, kDoc, kDoctest, kTest };
  uint64_t seen = 0;
  return members(r, kKeys, "a target object", seen, [&](int key) {
           switch (key) {
             case kName: return r.read_string(t.name);
             case kKind: return string_array(r, t.kind);
             case kCrateTypes: return string_array(r, t.crate_types);
             case kRequiredFeatures: return string_array(r, t.required_features);
             case kSrcPath: return r.read_string(t.src_path);
             case kEdition: return edition(r, t.edition);
             case kDoctest: return r.read_bool(t.doctest);
             case kTest: return r.read_bool(t.test);
             case kDoc: return r.read_bool(t.doc);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kName, kKind, kSrcPath});
}

bool dependency(Reader& r, DependencyRecord& d) {
  static constexpr std::string_view kKeys[] = {
      "name",     "source", "req",      "kind", "rename", "optional", "uses_default_features",
      "features", "target", "registry", "path"};
  enum { kName, kSource, kReq, kKind, kRename, kOptional, kDefaultFeatures, kFeatures, kTarget,
         kRegistry, kPath };
  uint64_t seen = 0;
  return members(r, kKeys, "a dependency object", seen, [&](int key) {
           switch (key) {
             case kName: return r.read_string(d.name);
             case kSource: return optional_string(r, d.source);
             case kReq: return version_req(r, d.req);
             case kKind: return optional_kind(r, d.kind);
             case kRename: return optional_string(r, d.rename);
             case kOptional: return r.read_bool(d.optional);
             case kDefaultFeatures: return r.read_bool(d.uses_default_features);
             case kFeatures: return string_array(r, d.features);
             case kTarget: return optional_platform(r, d.target);
             case kRegistry: return optional_string(r, d.registry);
             case kPath: return optional_string(r, d.path);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kName, kReq, kKind, kOptional, kDefaultFeatures, kFeatures});
}

template <typename T, typename ReadOne>
bool array_of(Reader& r, std::vector<T>& out, std::string_view expected, ReadOne&& read_one) {
  if (!r.begin_array(expected)) return false;
  while (r.next_element()) {
    if (!read_one(r, out.emplace_back())) return false;
  }
  return !r.failed();
}

// Feature names map to the features and dependencies they enable.
bool features(Reader& r, std::map<std::string, std::vector<std::string>>& out) {
  if (!r.begin_object("a map of features")) return false;
  std::string_view key;
  while (r.next_member(key)) {
    auto [slot, inserted] = out.try_emplace(std::string(key));
    if (!inserted) return r.duplicate_field(slot->first);
    if (!string_array(r, slot->second)) return false;
  }
  return !r.failed();
}

bool package(Reader& r, PackageRecord& p) {
  static constexpr std::string_view kKeys[] = {
      "name",       "version",  "id",       "license",       "license_file", "description",
      "source",     "dependencies", "targets", "features",   "manifest_path", "metadata",
      "publish",    "authors",  "categories", "keywords",    "readme",       "repository",
      "homepage",   "documentation", "edition", "links",     "default_run",  "rust_version"};
  enum { kName, kVersion, kId, kLicense, kLicenseFile, kDescription, kSource, kDependencies,
         kTargets, kFeatures, kManifestPath, kMetadata, kPublish, kAuthors, kCategories, kKeywords,
         kReadme, kRepository, kHomepage, kDocumentation, kEdition, kLinks, kDefaultRun,
         kRustVersion };
  uint64_t seen = 0;
  return members(r, kKeys, "a package object", seen, [&](int key) {
           switch (key) {
             case kName: return r.read_string(p.name);
             case kVersion: return semver(r, p.version);
             case kId: return r.read_string(p.id);
             case kDependencies: return array_of(r, p.dependencies, "a sequence of dependencies", dependency);
             case kTargets: return array_of(r, p.targets, "a sequence of targets", target);
             case kFeatures: return features(r, p.features);
             case kManifestPath: return r.read_string(p.manifest_path);
             case kEdition: return edition(r, p.edition);
             case kLicense:
             case kLicenseFile:
             case kDescription:
             case kSource:
             case kReadme:
             case kRepository:
             case kHomepage:
             case kDocumentation:
             case kLinks:
             case kDefaultRun:
             case kRustVersion: return check_optional_string(r);
             case kAuthors:
             case kCategories:
             case kKeywords: return check_string_array(r);
             case kPublish: return check_optional_string_array(r);
             case kMetadata: return r.skip_value();
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kName, kVersion, kId, kDependencies, kTargets, kFeatures, kManifestPath});
}

bool dep_kind(Reader& r, DepKindRecord& k) {
  static constexpr std::string_view kKeys[] = {"kind", "target"};
  enum { kKind, kTarget };
  uint64_t seen = 0;
  return members(r, kKeys, "a dependency kind object", seen, [&](int key) {
           switch (key) {
             case kKind: return optional_kind(r, k.kind);
             case kTarget: return optional_platform(r, k.target);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kKind});
}

bool node_dep(Reader& r, NodeDepRecord& d) {
  static constexpr std::string_view kKeys[] = {"name", "pkg", "dep_kinds"};
  enum { kName, kPkg, kDepKinds };
  uint64_t seen = 0;
  return members(r, kKeys, "a node dependency object", seen, [&](int key) {
           switch (key) {
             case kName: return r.read_string(d.name);
             case kPkg: return r.read_string(d.pkg);
             case kDepKinds: return array_of(r, d.dep_kinds, "a sequence of dependency kinds", dep_kind);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kName, kPkg});
}

bool node(Reader& r, NodeRecord& n) {
  static constexpr std::string_view kKeys[] = {"id", "dependencies", "deps", "features"};
  enum { kId, kDependencies, kDeps, kFeatures };
  uint64_t seen = 0;
  return members(r, kKeys, "a node object", seen, [&](int key) {
           switch (key) {
             case kId: return r.read_string(n.id);
             case kDependencies: return string_array(r, n.dependencies);
             case kDeps: return array_of(r, n.deps, "a sequence of node dependencies", node_dep);
             case kFeatures: return string_array(r, n.features);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kId, kDependencies});
}

bool resolve(Reader& r, std::optional<ResolveRecord>& out) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  ResolveRecord& g = out.emplace();
  static constexpr std::string_view kKeys[] = {"nodes", "root"};
  enum { kNodes, kRoot };
  uint64_t seen = 0;
  return members(r, kKeys, "a resolve object or null", seen, [&](int key) {
           switch (key) {
             case kNodes: return array_of(r, g.nodes, "a sequence of nodes", node);
             case kRoot: return optional_string(r, g.root);
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kNodes});
}

bool workspace(Reader& r, WorkspaceMetadata& m) {
  static constexpr std::string_view kKeys[] = {"packages",         "workspace_members", "resolve",
                                               "target_directory", "version",           "workspace_root",
                                               "metadata"};
  enum { kPackages, kMembers, kResolve, kTargetDirectory, kVersion, kRoot, kMetadata };
  uint64_t seen = 0;
  return members(r, kKeys, "a workspace metadata object", seen, [&](int key) {
           switch (key) {
             case kPackages: return array_of(r, m.packages, "a sequence of packages", package);
             case kMembers: return string_array(r, m.workspace_members);
             case kResolve: return resolve(r, m.resolve);
             case kRoot: return r.read_string(m.workspace_root);
             case kTargetDirectory: return r.read_string(m.target_directory);
             case kMetadata: {
               std::string_view raw;
               if (!r.skip_value(&raw)) return false;
               m.metadata.assign(raw);
               return true;
             }
             case kVersion: return r.read_u64(m.version, "a non-negative integer");
           }
           return false;
         }) &&
         required(r, kKeys, seen, {kPackages, kMembers, kRoot, kTargetDirectory, kVersion});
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
  if (!workspace(r, metadata) || !r.finish()) return json_error(r);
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
