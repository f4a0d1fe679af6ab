// The metadata reply parse against simdjson's DOM parse of the same text.
//
// The text is the reply of a large workspace: 300 members, each shaped like
// the members of the committed real reply (tests/fixtures/metadata), with
// path dependencies between members, registry dependencies with version
// requirements, cfg- and triple-gated dependencies, several targets and a
// feature table. Each figure is the best of several interleaved rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "metadata/metadata.h"
#include "timing.h"

#if defined(VELMOOR_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

namespace {


// Used twice: to size the generated reply, and in main to check that the parser returned that many
// packages.
constexpr int kMembers = 300;
const std::string kRoot = "/work/big-workspace";

std::string member_name(int i) { return "member-" + std::to_string(i); }
// The package entries and both member lists take their ids from here, so the strings agree
// exactly. The minor version cycles through 0 to 16: member 20 gives 20 % 17 = 3, so its id ends
// in "/member-20#0.3.3".
std::string member_id(int i) {
  return "path+file://" + kRoot + "/" + member_name(i) + "#0." + std::to_string(i % 17) + ".3";
}

// Nothing is escaped here. Text holding a quote or a backslash must come in already escaped for
// JSON.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  out += text;
  out += '"';
}

// Empty or null arguments select the JSON form. An empty path makes a registry dependency, a
// filled one gives a null source and a trailing path field. A null kind is written as null, as is
// an empty target.
void dependency(std::string& out, const std::string& name, const std::string& req, const char* kind,
                const std::string& target, const std::string& path, bool optional) {
  out += R"({"name":")" + name + R"(","source":)";
  out += path.empty() ? R"("registry+https://github.com/rust-lang/crates.io-index")" : "null";
  out += R"(,"req":")" + req + R"(","kind":)";
  if (kind) {
    append_quoted(out, kind);
  } else {
    out += "null";
  }
  out += R"(,"rename":null,"optional":)";
  out += optional ? "true" : "false";
  out += R"(,"uses_default_features":true,"features":[)";
  // Only optional dependencies list features, so the parser meets both empty and filled arrays.
  if (optional) out += R"("std","derive")";
  out += R"(],"target":)";
  if (target.empty()) {
    out += "null";
  } else {
    append_quoted(out, target);
  }
  out += R"(,"registry":null)";
  if (!path.empty()) {
    out += R"(,"path":)";
    append_quoted(out, path);
  }
  out += "}";
}

// The doc flag sets both "doc" and "doctest"; "test" is true for each target. The kind doubles as
// the crate type except for "custom-build", whose crate type is "bin".
void target(std::string& out, const char* kind, const std::string& name, const std::string& src, bool doc) {
  out += R"({"kind":[")" + std::string(kind) + R"("],"crate_types":[")" +
         (std::string(kind) == "custom-build" ? std::string("bin") : std::string(kind)) + R"("],"name":")" +
         name + R"(","src_path":")" + src + R"(","edition":"2021","doc":)" + (doc ? "true" : "false") +
         R"(,"doctest":)" + (doc ? "true" : "false") + R"(,"test":true})";
}

// Builds one member's object from its index alone, so every run of the benchmark parses the same
// text.
std::string package(int i) {
  const std::string name = member_name(i);
  const std::string dir = kRoot + "/" + name;
  std::string out = R"({"name":")" + name + R"(","version":"0.)" + std::to_string(i % 17) + R"(.3","id":")" +
                    member_id(i) +
                    R"(","license":"MIT OR Apache-2.0","license_file":null,"description":"Member )" +
                    std::to_string(i) + R"( of the generated workspace, with a description of usual length.",)"
                    R"("source":null,"dependencies":[)";
  static const char* kRegistry[][2] = {{"serde", "^1.0.190"}, {"log", ">=0.4, <0.5"},  {"itoa", "1.*"},
                                       {"rand", "~0.8.5"},    {"memchr", "=2.5.0"},    {"libc", "^0.2"},
                                       {"cc", "^1.0"},        {"tempfile", "^3"},      {"regex", "1.10"}};
  bool first = true;
  // Writes the separator before each dependency but the first. Member 0 has no path dependencies,
  // so its first entry comes from the registry loop, and a fixed comma there would break the
  // array.
  auto comma = [&] {
    if (!first) out += ",";
    first = false;
  };
  // Depends on up to three members before this one: member 0 on none, member 1 on one, member 3
  // and later on three. The requirement follows the version the other member declares: member 20
  // asks for member-19 with "^0.2", as 19 % 17 = 2, and that member is at 0.2.3.
  for (int d = 1; d <= 3 && i - d >= 0; ++d) {
    comma();
    dependency(out, member_name(i - d), "^0." + std::to_string((i - d) % 17), nullptr, "",
               kRoot + "/" + member_name(i - d), false);
  }
  // Takes six neighbours from the table of nine, wrapping at its end, so no crate repeats within a
  // member. Position sets the form: 0 is optional, 1 to 3 are gated by target, 4 is a dev and 5 a
  // build dependency. Member 7 gets tempfile, regex, serde, log, itoa and rand, in that order.
  for (int d = 0; d < 6; ++d) {
    const auto& dep = kRegistry[(i + d) % 9];
    const char* kind = d == 4 ? "dev" : d == 5 ? "build" : nullptr;
    // The doubled escapes leave a backslash before each inner quote in the text, which the JSON
    // string needs because append_quoted adds none.
    std::string gate = d == 2 ? "cfg(all(target_os = \\\"linux\\\", not(target_env = \\\"musl\\\")))"
                       : d == 3 ? "x86_64-pc-windows-msvc"
                       : d == 1 ? "cfg(unix)"
                                : "";
    comma();
    dependency(out, dep[0], dep[1], kind, gate, "", d == 0);
  }
  out += R"(],"targets":[)";
  target(out, "lib", "member_" + std::to_string(i), dir + "/src/lib.rs", true);
  out += ",";
  target(out, "bin", name, dir + "/src/main.rs", false);
  out += ",";
  target(out, "test", "integration", dir + "/tests/integration.rs", false);
  // Every third member has a build script, so the target lists differ in length: four entries for
  // member 3, three for member 4.
  if (i % 3 == 0) {
    out += ",";
    target(out, "custom-build", "build-script-build", dir + "/build.rs", false);
  }
  out += R"(],"features":{"default":["std"],"std":["serde/std"],"derive":["dep:serde"],"full":["std","derive"]},)";
  out += R"("manifest_path":")" + dir + R"(/Cargo.toml","metadata":null,"publish":null,"authors":["A Person <a@example.org>"],)";
  out += R"("categories":["development-tools"],"keywords":["build","cargo"],"readme":"README.md",)";
  out += R"("repository":"https://example.org/repo","homepage":null,"documentation":null,"edition":"2021",)";
  out += R"("links":null,"default_run":null,"rust_version":"1.70"})";
  return out;
}

std::string workspace_reply() {
  std::string out = R"({"packages":[)";
  for (int i = 0; i < kMembers; ++i) {
    if (i) out += ",";
    out += package(i);
  }
  // Built once and inserted twice, as the workspace members and as the default members.
  std::string members;
  for (int i = 0; i < kMembers; ++i) {
    if (i) members += ",";
    append_quoted(members, member_id(i));
  }
  out += R"(],"workspace_members":[)" + members + R"(],"workspace_default_members":[)" + members +
         R"(],"resolve":null,"target_directory":")" + kRoot + R"(/target","build_directory":")" + kRoot +
         R"(/target","version":1,"workspace_root":")" + kRoot + R"(","metadata":null})";
  return out;
}


}  // namespace

int main() {
  const std::string reply = workspace_reply();
  // An untimed parse first, so that a mistake in the generator ends the run with an error and the
  // timings never measure a failing parse.
  velmoor::MetadataResult check = velmoor::parse_workspace_metadata(reply);
  if (auto* error = std::get_if<velmoor::MetadataError>(&check)) {
    std::fprintf(stderr, "the generated reply does not parse: %s\n", error->render().c_str());
    return 1;
  }
  if (std::get<velmoor::WorkspaceMetadata>(check).packages.size() != kMembers) return 1;

  constexpr int kPasses = 20;  // per round, so that one round is long enough to time
  std::vector<const char*> names;
  std::vector<std::function<void()>> runs;
  names.push_back("parse_workspace_metadata");
  // Each result is destroyed at the end of its pass, so freeing the parsed metadata counts in the
  // time.
  runs.push_back([&] {
    for (int p = 0; p < kPasses; ++p) {
      velmoor::MetadataResult result = velmoor::parse_workspace_metadata(reply);
      benchmark::DoNotOptimize(result);
    }
  });
#if defined(VELMOOR_HAVE_SIMDJSON)
  // The padded copy is made outside the timing: simdjson at its best.
  simdjson::padded_string padded(reply);
  // One parser serves all passes, so simdjson can reuse its buffers from reply to reply.
  simdjson::dom::parser parser;
  names.push_back("simdjson dom::parser::parse");
  runs.push_back([&] {
    for (int p = 0; p < kPasses; ++p) {
      auto doc = parser.parse(padded);
      benchmark::DoNotOptimize(doc.error());
    }
  });
#endif

  // The results keep the order of runs: s[0] is parse_workspace_metadata and, where built in, s[1]
  // is simdjson.
  std::vector<double> s = velmoor::bench::best_seconds(runs, 15);
  // A round covers kPasses replies, so the byte count is multiplied by it and the time per reply
  // is divided by it. A best round of 0.04 s is 0.04 * 1000 / 20 = 2 ms per reply.
  double megabytes = static_cast<double>(reply.size()) * kPasses / 1e6;
  std::printf("-- a %d-member workspace reply, %.2f MB\n", kMembers, reply.size() / 1e6);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-30s %8.1f MB/s  %8.3f ms per reply\n", names[i], megabytes / s[i], s[i] * 1e3 / kPasses);
  }
#if defined(VELMOOR_HAVE_SIMDJSON)
  // A ratio of times: below 1 means parse_workspace_metadata was the faster.
  std::printf("ratio parse_workspace_metadata/simdjson (time) %.2f\n", s[0] / s[1]);
#else
  std::printf("simdjson not found: no ratio against it\n");
#endif
  return 0;
}
