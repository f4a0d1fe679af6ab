// The line rule over real cargo captures, and the agreement of the full parse
// with the validating classifications the search and the line reader rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "messages/messages.h"
#include "records_test_support.h"

namespace velmoor {
namespace {

namespace fs = std::filesystem;

// This directory must exist, as iterating over a missing one throws. The corpus directory below is
// tested for first.
const fs::path kFixtures = fs::path(VELMOOR_SOURCE_DIR) / "tests/fixtures/messages";
const fs::path kCorpus = fs::path(VELMOOR_SOURCE_DIR) / "fuzz/corpus/messages_line_fuzzer";

// Binary mode keeps carriage returns and other bytes just as they are on disk. A file that cannot
// be opened reads as empty, so callers have to check that they got something.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines as the stream rule cuts them: one trailing line feed removed.
std::vector<std::string> lines_of(const std::string& bytes) {
  // "a\nb" and "a\nb\n" both give two lines, and "a\n\n" gives "a" and an empty line. Empty input
  // gives no lines at all.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    // The last line may lack its line feed. It then runs to the end, and start moves past the
    // size, which ends the loop.
    if (nl == std::string::npos) nl = bytes.size();
    lines.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The map sorts by file name, so the order of the lines does not depend on how the directory is
// listed.
std::map<std::string, std::vector<std::string>> fixtures() {
  std::map<std::string, std::vector<std::string>> all;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".jsonl") all[entry.path().filename().string()] = lines_of(read_file(entry.path()));
  }
  return all;
}

// What the line's own "reason" says it is, read independently of the line
// rule: the top-level string member "reason" of a line that is an object.
MessageKind kind_by_reason(const std::string& line) {
  static const std::map<std::string, MessageKind> kReasons = {
      {"compiler-artifact", MessageKind::kCompilerArtifact},
      {"compiler-message", MessageKind::kCompilerMessage},
      {"build-script-executed", MessageKind::kBuildScriptExecuted},
      {"build-finished", MessageKind::kBuildFinished}};
  json::Reader r(line);
  std::string_view key;
  // The first byte itself must be the brace, so an indented object counts as text although the
  // reader would skip the blanks. The check for an empty line comes first because it guards
  // line[0].
  if (line.empty() || line[0] != '{' || !r.begin_object()) return MessageKind::kTextLine;
  while (r.next_member(key)) {
    if (key == "reason") {
      std::string reason;
      // A reason that is not a string makes the line text. The first reason decides, and the rest
      // of the line is not looked at.
      if (!r.read_string(reason)) break;
      auto it = kReasons.find(reason);
      return it == kReasons.end() ? MessageKind::kTextLine : it->second;
    }
    // The result can be ignored: a failed skip stays in the reader, so the next next_member
    // returns false and the line ends up as text.
    r.skip_value();
  }
  return MessageKind::kTextLine;
}

TEST(Fixtures, EveryLineIsWhatItsReasonSays) {
  auto all = fixtures();
  // Keeps the test from passing on a directory that is missing most of its captures.
  ASSERT_GE(all.size(), 7u);
  for (const auto& [file, lines] : all) {
    // Fatal, since lines.back() below needs at least one line.
    ASSERT_FALSE(lines.empty()) << file;
    for (size_t i = 0; i < lines.size(); ++i) {
      MessageKind want = kind_by_reason(lines[i]);
      BuildMessage parsed = parse_message_line(lines[i]);
      EXPECT_EQ(kind_of(parsed), want) << file << ":" << i + 1;
      // Real lines are what the first block is sized for: one allocation each.
      EXPECT_LE(parsed.memory().blocks(), 1u) << file << ":" << i + 1;
      // Filled by the classification but not compared here; the differential test below checks
      // them.
      std::string name;
      bool success;
      EXPECT_EQ(classify_message_line(lines[i], name, success), want) << file << ":" << i + 1;
    }
    // Every capture ends with the build's verdict.
    EXPECT_EQ(kind_of(parse_message_line(lines.back())) == MessageKind::kBuildFinished,
              file != "run-with-program-output.jsonl")
        << file;
  }
}

// All messages of one kind in a fixture, parsed.
template <class Record>
testing::Records<Record> records(const std::string& file) {
  // Each line is parsed and handed over whatever its kind. The container keeps those of the wanted
  // kind, which is why a file full of artifacts can give a single build script below.
  testing::Records<Record> out;
  for (const std::string& line : lines_of(read_file(kFixtures / file))) out.add(parse_message_line(line));
  return out;
}

TEST(Fixtures, RecordsHoldWhatCargoWrote) {
  auto scripts = records<BuildScriptRecord>("build-script-and-warnings.jsonl");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(testing::strings(scripts[0].cfgs), std::vector<std::string>{"demo_fast"});
  EXPECT_EQ(testing::strings(scripts[0].linked_libs), std::vector<std::string>{"dylib=m"});
  ASSERT_EQ(scripts[0].env.size(), 1u);
  EXPECT_EQ(scripts[0].env[0].first, "DEMO_BUILT_BY");
  EXPECT_EQ(scripts[0].env[0].second, "build.rs");
  ASSERT_EQ(scripts[0].linked_paths.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(scripts[0].linked_paths[0].rfind("native=/", 0), 0u);
  EXPECT_EQ(scripts[0].linked_paths[0], "native=" + std::string(scripts[0].out_dir));

  auto artifacts = records<ArtifactRecord>("build-script-and-warnings.jsonl");
  // Found by name, so the test does not depend on the order in which cargo finished the targets.
  auto lib = std::find_if(artifacts.begin(), artifacts.end(), [](const ArtifactRecord& a) {
    return a.target.name == "demo_lib";
  });
  ASSERT_NE(lib, artifacts.end());
  // The types and the file names run in parallel: cdylib goes with the .so and rlib with the
  // .rlib.
  EXPECT_EQ(testing::strings(lib->target.crate_types), (std::vector<std::string>{"cdylib", "rlib"}));
  ASSERT_EQ(lib->filenames.size(), 2u);
  EXPECT_TRUE(lib->filenames[0].ends_with("libdemo_lib.so"));
  EXPECT_TRUE(lib->filenames[1].ends_with("libdemo_lib.rlib"));
  EXPECT_EQ(lib->target.edition, TargetEdition::k2021);
  auto tool = std::find_if(artifacts.begin(), artifacts.end(), [](const ArtifactRecord& a) {
    // The target name keeps its hyphen in the record; nothing turns it into an underscore.
    return a.target.name == "demo-tool";
  });
  ASSERT_NE(tool, artifacts.end());
  ASSERT_TRUE(tool->executable.has_value());
  EXPECT_TRUE(tool->executable->ends_with("/demo-tool"));

  // A warning raised inside a macro carries the expansion.
  auto warnings = records<CompilerMessageRecord>("build-script-and-warnings.jsonl");
  bool expansion = std::any_of(warnings.begin(), warnings.end(), [](const CompilerMessageRecord& c) {
    // The spans must be known to be non-empty, and the expansion present, before either is looked
    // into.
    return !c.message.spans.empty() && c.message.spans[0].expansion != nullptr &&
           c.message.spans[0].expansion->macro_decl_name == "make_local!";
  });
  EXPECT_TRUE(expansion);

  auto errors = records<CompilerMessageRecord>("failing-build-errors.jsonl");
  bool typed = std::any_of(errors.begin(), errors.end(), [](const CompilerMessageRecord& c) {
    return c.message.level == MessageLevel::kError && c.message.code && c.message.code->code == "E0308" &&
           c.message.code->explanation.has_value();
  });
  EXPECT_TRUE(typed);
  auto failed = records<BuildFinishedRecord>("failing-build-errors.jsonl");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].success);

  auto ansi = records<CompilerMessageRecord>("release-rendered-ansi.jsonl");
  ASSERT_FALSE(ansi.empty());
  ASSERT_TRUE(ansi[0].message.rendered.has_value());
  // The escape byte is written as a JSON escape in the line, so finding it here shows that the
  // text was decoded.
  EXPECT_NE(ansi[0].message.rendered->find("\x1b["), std::string::npos);

  std::vector<Debuginfo::Kind> named;
  for (const auto& a : records<ArtifactRecord>("debuginfo-named-levels.jsonl")) {
    // Numeric levels are left out, which leaves the named ones that the two checks below look for.
    if (a.profile.debuginfo && a.profile.debuginfo->kind != Debuginfo::Kind::kLevel) named.push_back(a.profile.debuginfo->kind);
  }
  EXPECT_NE(std::find(named.begin(), named.end(), Debuginfo::Kind::kLineTablesOnly), named.end());
  EXPECT_NE(std::find(named.begin(), named.end(), Debuginfo::Kind::kLineDirectivesOnly), named.end());

  auto text = records<TextLineRecord>("run-with-program-output.jsonl");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text, "3");
}

// The verdict the search acts on: kind, and the artifact's name or the
// build's flag.
struct Verdict {
  // Name and success keep their defaults unless the kind gives them a meaning, so the member by
  // member comparison is fair for all kinds.
  MessageKind kind;
  std::string name;
  bool success = false;
  bool operator==(const Verdict&) const = default;
};

Verdict by_parse(const std::string& line) {
  BuildMessage m = parse_message_line(line);
  Verdict v{kind_of(m), {}, false};
  // The name is copied into the verdict because the parsed message goes away when the function
  // returns.
  if (auto* a = std::get_if<ArtifactRecord>(&m)) v.name = a->target.name;
  if (auto* f = std::get_if<BuildFinishedRecord>(&m)) v.success = f->success;
  return v;
}

Verdict by_classify(const std::string& line) {
  Verdict v{MessageKind::kTextLine, {}, false};
  std::string name;
  bool success = false;
  v.kind = classify_message_line(line, name, success);
  // Taken over only for the matching kind, so whatever the call leaves in its outputs for other
  // lines cannot make the verdicts differ.
  if (v.kind == MessageKind::kCompilerArtifact) v.name = name;
  if (v.kind == MessageKind::kBuildFinished) v.success = success;
  return v;
}

// The real lines, the fuzz seeds, and damaged copies of the real lines,
// which reach the failure paths at every depth.
std::vector<std::string> differential_inputs(size_t* real_lines) {
  std::vector<std::string> inputs;
  for (const auto& [file, lines] : fixtures()) inputs.insert(inputs.end(), lines.begin(), lines.end());
  size_t corpus = 0;
  // A missing corpus then shows up as a failed check on the count below, not as an exception.
  if (fs::is_directory(kCorpus)) {
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
      inputs.push_back(read_file(entry.path()));
      ++corpus;
    }
  }
  EXPECT_GT(corpus, 0u);
  const size_t real = inputs.size();
  // The bound was taken before the loop adds anything, so damaged copies are not damaged again. It
  // has to be an index, because push_back would invalidate iterators.
  for (size_t i = 0; i < real; ++i) {
    // A copy, not a reference: the push_back calls below can move the strings to new memory.
    const std::string line = inputs[i];
    // Starts at 1 so that the first byte, the brace of a message, always survives. A line of 30
    // bytes is hit at 1, 14 and 27, and each place gives one cut and six overwritten copies, 21
    // inputs in all.
    for (size_t at = 1; at < line.size(); at += 13) {
      inputs.push_back(line.substr(0, at));
      for (char c : {'"', '1', '}', ',', 'x', '\\'}) {
        std::string damaged = line;
        damaged[at] = c;
        inputs.push_back(std::move(damaged));
      }
    }
  }
  if (real_lines) *real_lines = real;
  return inputs;
}

TEST(Differential, ClassifyAgreesWithParse) {
  size_t real = 0;
  const std::vector<std::string> inputs = differential_inputs(&real);
  size_t messages = 0;
  for (const std::string& input : inputs) {
    Verdict parsed = by_parse(input);
    // Compares kind, name and flag together; message_kind, a third way to the answer, is held to
    // the kind alone.
    EXPECT_EQ(by_classify(input), parsed) << input.substr(0, 400);
    EXPECT_EQ(message_kind(input), parsed.kind) << input.substr(0, 400);
    messages += parsed.kind != MessageKind::kTextLine;
  }
  // The damage must leave both verdicts in play, or the check proves little.
  EXPECT_GT(messages, real);
  EXPECT_LT(messages, inputs.size() / 2);
}

}  // namespace
}  // namespace velmoor
