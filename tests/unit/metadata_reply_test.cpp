// The metadata reply: line selection and the mapping onto WorkspaceMetadata.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_table_test_support.h"
#include "metadata/metadata.h"

namespace velmoor {
namespace {

using testing::members_of;

// Feeds hand-written replies to the parser and compares either the target directory or the exact
// message with its line and column. Builder functions wrap a fragment in a reply that is otherwise
// complete, so each case shows only what it is about, and the expected columns are worked out from
// the lengths of the pieces. First come single cases for syntax, keys, nested records and depth.
// After them a table describes each record's keys, and loops drop, null and repeat every key in
// turn. The last tests go one step further out and choose the reply from the tool's complete
// output.
const std::string kFixtures = std::string(VELMOOR_SOURCE_DIR) + "/tests/fixtures/metadata/";

// The smallest reply that parses, in two halves so that a case can put
// something in between.
const std::string kHead = R"({"packages":[],"workspace_members":[],"workspace_root":"/w",)";
// kHead is 60 characters long and ends with a comma, and kTail is 46 and closes the object.
// Anything put between them must therefore be whole members, each followed by a comma. Columns
// count from 1, so the first character after kHead is in column 61, and the reply without
// additions ends in column 106.
const std::string kTail = R"("target_directory":"/host/target","version":1})";

// Puts a result into the form of the tables: "ok" with the target directory, or the message
// followed by "@line:column". Errors of other kinds carry no position of that sort and appear as
// their rendering, such as NoJsonLine.
std::string outcome(const MetadataResult& result) {
  if (const auto* m = std::get_if<WorkspaceMetadata>(&result)) return "ok " + m->target_directory;
  const MetadataError& e = std::get<MetadataError>(result);
  if (e.kind != MetadataError::Kind::kMetadataJson) return e.render();
  return e.text + " @" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

// Goes straight to the parser for a single reply, without the choice of a line that
// parse_metadata_output makes first.
std::string parse(const std::string& line) { return outcome(parse_workspace_metadata(line)); }

// A reply with one package whose members are `package` (name, version, id,
// targets, features and manifest_path are supplied unless `package` starts
// with "!", which replaces them all).
std::string with_package(const std::string& package) {
  // The supplied members do not include "dependencies", so a fragment without "!" has to bring its
  // own. They end with a comma, so such a fragment must not be empty.
  std::string members = package[0] == '!' ? package.substr(1)
                                          : R"("name":"p","version":"1.0.0","id":"p 1.0.0","targets":[],)"
                                            R"("features":{},"manifest_path":"/w/Cargo.toml",)" + package;
  return R"({"packages":[{)" + members + R"(}],"workspace_members":[],"workspace_root":"/w",)" + kTail;
}

// The fragment is the entire content of the dependency object; nothing is supplied for it. Cases
// that want a valid one start from kDependency.
std::string with_dependency(const std::string& dependency) {
  return with_package(R"("dependencies":[{)" + dependency + "}]");
}

// Exactly the six keys a dependency must have. "kind" is null here, which counts as present. There
// is no comma at the end, so additions begin with one.
const std::string kDependency =
    R"("name":"d","req":"^1","kind":null,"optional":false,"uses_default_features":true,"features":[])";

// The innermost array is empty, so the number given is the number of levels: 3 gives [[[]]].
std::string nested_arrays(int levels_inside) {
  return std::string(static_cast<size_t>(levels_inside), '[') + std::string(static_cast<size_t>(levels_inside), ']');
}

// One reply, or one complete output in the MetadataOutput test, and what outcome() must make of
// it.
struct Case {
  std::string text;
  std::string want;
};

// Where the column points depends on the message. Input that ends too soon gives one past its last
// character: {"packages":[ has 13, hence 14. A number out of range is marked at its first digit,
// and 18446744073709551616 is 2 to the 64th, one more than 64 bits hold. A trailing comma is
// marked at the brace after it, column 16, and not at the comma in column 15.
TEST(MetadataReply, ReaderMessagesWithTheirPositions) {
  const Case cases[] = {
      {R"({"packages":[)", "EOF while parsing a list @1:14"},
      {R"({"packages":[])", "EOF while parsing an object @1:15"},
      {R"({"workspace_root":"/w)", "EOF while parsing a string @1:22"},
      {R"({"packages":)", "EOF while parsing a value @1:13"},
      {R"({"packages" [])", "expected `:` @1:13"},
      {R"({"workspace_members":["a" "b"]})", "expected `,` or `]` @1:27"},
      {R"({"packages":[] "version":1})", "expected `,` or `}` @1:16"},
      {R"({"resolve":nul})", "expected ident @1:15"},
      {R"({"packages":[?]})", "expected value @1:14"},
      {R"({"version":-})", "invalid number @1:13"},
      {R"({"version":18446744073709551616})", "number out of range @1:12"},
      {R"({"workspace_root":"\q"})", "invalid escape @1:21"},
      {R"({"workspace_root":"\uDC00"})", "invalid unicode code point @1:20"},
      {"{\"workspace_root\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string @1:21"},
      {R"({"workspace_root":"\uD800x"})", "lone leading surrogate in hex escape @1:20"},
      {R"({"workspace_root":"\u12"})", "unexpected end of hex escape @1:24"},
      {R"({1:2})", "key must be a string @1:2"},
      {R"({"packages":[],})", "trailing comma @1:16"},
      {kHead + kTail + " \t\r x", "trailing characters @1:" + std::to_string(kHead.size() + kTail.size() + 5)},
      {kHead + kTail + " \t\r ", "ok /host/target"},
      {"[]", "invalid type: sequence, expected a workspace metadata object @1:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(MetadataReply, TopLevelKeys) {
  // Well-formed JSON in spite of the name; what it lacks is the target directory. That can be
  // known only once the object has closed, so the column is one past the last brace.
  const std::string unterminated = R"({"packages":[],"workspace_members":[],"workspace_root":"/w","version":1})";
  // The reply is checked in reading order. A "version" of the wrong type fails at its value,
  // before the second "version" in kTail is reached. Wrong types point at the first character of
  // the value: after kHead, "target_directory": takes 19 characters, so a null there is at
  // kHead.size() + 20. A duplicate is likewise reported at the second value, not at its key.
  const Case cases[] = {
      {unterminated, "missing field `target_directory` @1:" + std::to_string(unterminated.size() + 1)},
      {kHead + R"("target_directory":"/t"})", "missing field `version` @1:" + std::to_string(kHead.size() + 25)},
      {R"({"packages":[],"packages":[]})", "duplicate field `packages` @1:27"},
      {kHead + R"("resolve":null,)" + kTail, "ok /host/target"},
      {kHead + R"("metadata":{"any":["thing",1.5e3,null]},)" + kTail, "ok /host/target"},
      // Keys not listed are skipped, but their values must still be JSON.
      {kHead + R"("future":{"a":[1,{"b":true}]},"future2":0,)" + kTail, "ok /host/target"},
      {kHead + R"("future":[1,{"b":tru}],)" + kTail, "expected ident @1:" + std::to_string(kHead.size() + 21)},
      {kHead + R"("future":1,"future":2,)" + kTail, "ok /host/target"},
      {kHead + R"("version":"1",)" + kTail,
       "invalid type: string \"1\", expected a non-negative integer @1:" + std::to_string(kHead.size() + 11)},
      {kHead + R"("target_directory":"/t","version":-1})",
       "invalid type: integer `-1`, expected a non-negative integer @1:" + std::to_string(kHead.size() + 35)},
      {kHead + R"("target_directory":"/t","version":1.5})",
       "invalid type: floating point `1.5`, expected a non-negative integer @1:" +
           std::to_string(kHead.size() + 35)},
      {kHead + R"("target_directory":null,"version":1})",
       "invalid type: null, expected a string @1:" + std::to_string(kHead.size() + 20)},
      {R"({"packages":{},)", "invalid type: map, expected a sequence of packages @1:13"},
      {kHead + R"("resolve":[],)" + kTail,
       "invalid type: sequence, expected a resolve object or null @1:" + std::to_string(kHead.size() + 11)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(MetadataReply, ReadsTheRecordsItKeeps) {
  // The piece holding cfg(unix) uses a raw string with its own delimiter, because the parenthesis
  // and quote that end that value would otherwise end the literal too.
  std::string text = R"({"packages":[{"name":"p","version":"1.2.3-rc.1+b","id":"p-id","license":null,)"
                     R"("dependencies":[{"name":"d","source":null,"req":">=1, <2","kind":"build","rename":"e",)"
                     R"("optional":true,"uses_default_features":false,"features":["x"],)"
                     R"!("target":"cfg(unix)","registry":null,"path":"/d"}],)!"
                     R"("targets":[{"name":"p","kind":["lib"],"src_path":"/w/src/lib.rs"}],)"
                     R"("features":{"default":["x"],"x":[]},"manifest_path":"/w/Cargo.toml","edition":"2024",)"
                     R"("metadata":{"docs":{"rs":true}},"authors":["a"],"publish":["r"],"rust_version":"1.70"}],)"
                     R"("workspace_members":["p-id"],"workspace_root":"/w",)"
                     R"("resolve":{"nodes":[{"id":"p-id","dependencies":["d-id"],"deps":[{"name":"d","pkg":"d-id",)"
                     R"("dep_kinds":[{"kind":null,"target":null},{"kind":"dev","target":"x86_64-pc-windows-msvc"}]}],)"
                     R"("features":["default"]}],"root":"p-id"},)"
                     R"("target_directory":"/w/target","version":1,"metadata":[1, 2]})";
  MetadataResult result = parse_workspace_metadata(text);
  ASSERT_TRUE(std::holds_alternative<WorkspaceMetadata>(result)) << outcome(result);
  const auto& m = std::get<WorkspaceMetadata>(result);
  // The metadata is kept as the text that was written, down to the space after the comma, and is
  // not turned into values.
  EXPECT_EQ(m.metadata, "[1, 2]");
  ASSERT_EQ(m.packages.size(), 1u);
  const PackageRecord& p = m.packages[0];
  EXPECT_EQ(p.version.patch, 3u);
  EXPECT_EQ(p.version.pre, "rc.1");
  EXPECT_EQ(p.edition, TargetEdition::k2024);
  EXPECT_EQ(p.features.at("default"), std::vector<std::string>{"x"});
  ASSERT_EQ(p.dependencies.size(), 1u);
  const DependencyRecord& d = p.dependencies[0];
  // Two comparators, >=1 and <2, from one comma-separated requirement.
  EXPECT_EQ(d.req.comparators.size(), 2u);
  EXPECT_EQ(d.kind, "build");
  EXPECT_EQ(d.rename, "e");
  EXPECT_TRUE(d.optional);
  EXPECT_FALSE(d.uses_default_features);
  ASSERT_TRUE(d.target.has_value());
  EXPECT_TRUE(d.target->is_cfg);
  EXPECT_EQ(d.path, "/d");
  // The reply gives "source" as null, and that must read as no source, not as an empty string.
  EXPECT_FALSE(d.source.has_value());
  ASSERT_EQ(p.targets.size(), 1u);
  // Target keys left out take the defaults of build messages.
  const TargetRecord& t = p.targets[0];
  EXPECT_TRUE(t.crate_types.empty());
  EXPECT_EQ(t.edition, TargetEdition::k2015);
  EXPECT_TRUE(t.doctest && t.test && t.doc);
  ASSERT_TRUE(m.resolve.has_value());
  EXPECT_EQ(m.resolve->root, "p-id");
  ASSERT_EQ(m.resolve->nodes.size(), 1u);
  ASSERT_EQ(m.resolve->nodes[0].deps.size(), 1u);
  const auto& kinds = m.resolve->nodes[0].deps[0].dep_kinds;
  ASSERT_EQ(kinds.size(), 2u);
  // A null kind stays absent here; it is not replaced by a name such as "normal".
  EXPECT_FALSE(kinds[0].kind.has_value());
  EXPECT_EQ(kinds[1].kind, "dev");
  // A plain target triple and a cfg expression share one field, and is_cfg tells them apart.
  EXPECT_FALSE(kinds[1].target->is_cfg);

  // Absent "metadata" reads as null, absent "resolve" as none.
  MetadataResult bare = parse_workspace_metadata(kHead + kTail);
  ASSERT_TRUE(std::holds_alternative<WorkspaceMetadata>(bare));
  EXPECT_EQ(std::get<WorkspaceMetadata>(bare).metadata, "null");
  EXPECT_FALSE(std::get<WorkspaceMetadata>(bare).resolve.has_value());
}

// Where a message of a nested record points: one past the value that failed
// (for the small languages and enumerations), at the value (wrong type), or
// one past the closing brace (missing keys).
size_t after(const std::string& text, const std::string& piece) { return text.find(piece) + piece.size() + 1; }
// Both helpers use the first occurrence, so the piece must not appear earlier in the text. In the
// text ab, the piece b gives 2 from at() and 3 from after(). A piece that is not there gives
// column 0 here, which none of the expected messages has.
size_t at(const std::string& text, const std::string& piece) { return text.find(piece) + 1; }

// The same kinds of error as at the top level, but inside packages, targets and dependencies,
// where the column must still count from the start of the whole line.
TEST(MetadataReply, PackageTargetAndDependencyRules) {
  struct Nested {
    std::string text;
    std::string message;
    std::string locator;  // the piece of text the column points at
    // True suits values that are read first and judged afterwards, and also missing keys, for
    // which the locator includes the closing brace. False suits a wrong type or a duplicate, both
    // reported where the value begins.
    bool past = true;     // one past the locator, or at its start
  };
  // The message lists the known editions in this order, so a new edition changes this text, and
  // one of the cases may then need another year to stay unknown.
  const std::string allowed = "expected one of `2015`, `2018`, `2021`, `2024`, `2027`, `2030`";
  // A version of "1.2" is a good string with bad content, so the message points one past its
  // closing quote. A "doc" of null is the wrong type and is marked at the n. Keys that are not
  // listed may be repeated, and a dependency's kind may be any string.
  const Nested cases[] = {
      {with_package(R"("dependencies":[],"edition":"2031")"), "unknown variant `2031`, " + allowed, R"("2031")"},
      {with_package(R"("dependencies":[],"edition":"2030")"), "", ""},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"features":{},"manifest_path":"m",)!!"
                    R"("targets":[{"name":"t","kind":[],"src_path":"s","edition":"2031"}])"),
       "unknown variant `2031`, " + allowed, R"("2031")"},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"features":{},"manifest_path":"m",)!!"
                    R"("targets":[{"name":"t","kind":["lib"]}])"),
       "missing field `src_path`", R"(["lib"]})"},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"features":{},"manifest_path":"m",)!!"
                    R"("targets":[{"name":"t","kind":[],"src_path":"s","doc":null}])"),
       "invalid type: null, expected a boolean", R"(null)", false},
      {with_package(R"("dependencies":[],"name":"q")"), "duplicate field `name`", R"("q")", false},
      {with_package(R"!!(!"name":"p","version":"1.2","id":"i","dependencies":[],"targets":[],"features":{},"manifest_path":"m")!!"),
       "invalid semantic version `1.2`: expected `.` after the minor version number", R"("1.2")"},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"targets":[],"features":{})!!"),
       "missing field `manifest_path`", R"({}})"},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"targets":[],"manifest_path":"m",)!!"
                    R"("features":{"a":[],"a":["b"]})"),
       "duplicate field `a`", R"(["b"])", false},
      {with_package(R"!!(!"name":"p","version":"1.0.0","id":"i","dependencies":[],"targets":[],"manifest_path":"m",)!!"
                    R"("features":{"a":[1]})"),
       "invalid type: integer `1`, expected a string", R"(1]})", false},
      {with_package(R"("dependencies":[],"license":5)"), "invalid type: integer `5`, expected a string or null",
       R"(5})", false},
      {with_package(R"("dependencies":[],"authors":null)"),
       "invalid type: null, expected a sequence of strings", R"(null})", false},
      {with_package(R"("dependencies":[],"unlisted":1,"unlisted":2)"), "", ""},
      {with_dependency(kDependency), "", ""},
      {with_dependency(kDependency + R"(,"kind":"anything")"), "duplicate field `kind`", R"("anything")", false},
      {with_dependency(R"("name":"d","req":"^1","kind":"anything","optional":false,"uses_default_features":true,"features":[])"),
       "", ""},
      {with_dependency(R"("name":"d","req":"^1","kind":7,"optional":false,"uses_default_features":true,"features":[])"),
       "invalid type: integer `7`, expected a string or null", R"(7,)", false},
      {with_dependency(R"("name":"d","req":"1..2","kind":null,"optional":false,"uses_default_features":true,"features":[])"),
       "invalid version requirement `1..2`: unexpected character `.`, expected the minor version number",
       R"("1..2")"},
      {with_dependency(kDependency + R"(,"target":"cfg(unix")"),
       "invalid platform specification `cfg(unix`: unexpected character `(` in target name", R"("cfg(unix")"},
      {with_dependency(kDependency + R"!(,"target":"cfg(any(unix, windows))")!"), "", ""},
      {with_dependency(kDependency + R"(,"target":null)"), "", ""},
      {with_dependency(R"("name":"d","req":"^1","kind":null,"optional":false,"features":[])"),
       "missing field `uses_default_features`", R"([]})"},
      {with_dependency(R"("name":"d","req":"^1","kind":null,"optional":"no","uses_default_features":true,"features":[])"),
       "invalid type: string \"no\", expected a boolean", R"("no")", false},
  };
  for (const Nested& c : cases) {
    std::string want = "ok /host/target";
    // An empty message stands for a reply that must parse.
    if (!c.message.empty()) {
      want = c.message + " @1:" + std::to_string(c.past ? after(c.text, c.locator) : at(c.text, c.locator));
    }
    EXPECT_EQ(parse(c.text), want) << c.text;
  }
}

TEST(MetadataReply, ResolveRules) {
  const std::string no_nodes = kHead + R"("resolve":{"root":null},)" + kTail;
  const std::string no_dependencies = kHead + R"("resolve":{"nodes":[{"id":"a"}]},)" + kTail;
  // Leaves the dep_kinds array, the node dependency, the deps array and the node open. A case adds
  // one object and then closes these four, followed by the nodes array and the resolve object,
  // which explains the run of brackets after it.
  const std::string dep_kind = R"({"id":"a","dependencies":[],"deps":[{"name":"n","pkg":"p","dep_kinds":[)";
  const std::string no_kind = kHead + R"("resolve":{"nodes":[)" + dep_kind + R"({"target":null}]}]}]},)" + kTail;
  const std::string bad_target =
      kHead + R"("resolve":{"nodes":[)" + dep_kind + R"({"kind":null,"target":"a b"}]}]}]},)" + kTail;
  // "kind" has to be present even though null is a value it takes, so {"target":null} fails for a
  // missing key while {"kind":null} with a bad target gets as far as the target.
  const Case cases[] = {
      {kHead + R"("resolve":{"nodes":[]},)" + kTail, "ok /host/target"},
      {kHead + R"("resolve":{"nodes":[)" + dep_kind + R"!({"kind":"dev","target":"cfg(windows)"}]}]}]},)!" + kTail,
       "ok /host/target"},
      {no_nodes, "missing field `nodes` @1:" + std::to_string(after(no_nodes, R"({"root":null})"))},
      {no_dependencies, "missing field `dependencies` @1:" + std::to_string(after(no_dependencies, R"({"id":"a"})"))},
      {no_kind, "missing field `kind` @1:" + std::to_string(after(no_kind, R"({"target":null})"))},
      {bad_target, "invalid platform specification `a b`: unexpected character ` ` in target name @1:" +
                       std::to_string(after(bad_target, R"("a b")"))},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(MetadataReply, NestingLimit) {
  // The outermost object is level 1: 126 arrays inside it reach level 127.
  EXPECT_EQ(parse(kHead + R"("metadata":)" + nested_arrays(126) + "," + kTail), "ok /host/target");
  // One array more than allowed fails at the bracket that goes too deep. The key and its colon
  // take 11 characters after the 60 of kHead, so the first bracket is in column 72 and the 127th
  // in column 198.
  EXPECT_EQ(parse(kHead + R"("metadata":)" + nested_arrays(127) + "," + kTail),
            "recursion limit exceeded @1:" + std::to_string(kHead.size() + 11 + 127));
  // And so do the records: a package is level 3, its metadata level 4.
  EXPECT_EQ(parse(with_package(R"("dependencies":[],"metadata":)" + nested_arrays(124))), "ok /host/target");
  // The package's metadata starts at level 4, so 124 arrays end at level 127 and the 125th is
  // refused. after() gives the column of the first bracket, and adding 124 leads to the 125th.
  std::string deep = with_package(R"("dependencies":[],"metadata":)" + nested_arrays(125));
  EXPECT_EQ(parse(deep), "recursion limit exceeded @1:" + std::to_string(after(deep, R"("metadata":)") + 124));
  // Far deeper than the limit fails the same way and costs no stack.
  EXPECT_EQ(parse(kHead + R"("metadata":)" + nested_arrays(1000000) + "," + kTail),
            "recursion limit exceeded @1:" + std::to_string(kHead.size() + 11 + 127));
}

// A reply with one package holding one target whose members are `target`.
std::string with_target(const std::string& target) {
  // Starts with "!" so that with_package supplies nothing; otherwise its own empty "targets" would
  // make this one a duplicate. The fragment is the entire content of the target object.
  return with_package(R"(!"name":"p","version":"1.0.0","id":"p 1.0.0","features":{},)"
                      R"("manifest_path":"/w/Cargo.toml","dependencies":[],"targets":[{)" + target + "}]");
}

// Objects and arrays nested `levels` deep around `core`, alternating.
std::string nested_mixed(size_t levels, const std::string& core) {
  std::string text;
  // Even levels are objects and odd ones arrays, so 2 levels around 1 give {"k":[1]}. The closing
  // loop runs through the same numbers backwards to match each bracket.
  for (size_t i = 0; i < levels; ++i) text += i % 2 ? "[" : R"({"k":)";
  text += core;
  // The test and the decrement are one expression because the counter is unsigned: level 0 is
  // still handled, and the loop ends before a wrapped value is used.
  for (size_t i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

// Values of keys that are not listed are skipped for their syntax alone, at
// every level of the reply: no depth limit, and \u escapes whose surrogates
// do not pair up are well-formed JSON text.
TEST(MetadataReply, UnlistedValuesAreSkippedForSyntaxAlone) {
  // High and low surrogates alone, a high one followed by an ordinary escape or character, and a
  // lone one as a key. A reader that decoded these strings would have to refuse them; one that
  // checks only the syntax must not.
  const std::string surrogates = R"(["\uD800","\uDC00x","\uDBFF\u0041","\uD800\n",{"\uDFFF":"\uD83D"}])";
  // 127 arrays are already too many under "metadata", as NestingLimit shows, but must pass under a
  // key that is not listed. With a million levels, a reader that called itself once for each would
  // be likely to run out of stack. The last three entries repeat the check inside a package, a
  // dependency and a target.
  const std::string fine[] = {
      kHead + R"("unlisted":)" + nested_arrays(127) + "," + kTail,
      kHead + R"("unlisted":)" + nested_arrays(300) + "," + kTail,
      kHead + R"("unlisted":)" + nested_mixed(300, surrogates) + "," + kTail,
      kHead + R"("unlisted":)" + nested_mixed(1'000'000, "1") + "," + kTail,
      kHead + R"("unlisted":)" + surrogates + "," + kTail,
      kHead + R"("unlisted":"\uDC00",)" + kTail,
      with_package(R"("dependencies":[],"unlisted":)" + nested_mixed(300, surrogates)),
      with_dependency(kDependency + R"(,"unlisted":)" + nested_arrays(5000)),
      with_target(R"("name":"t","kind":["lib"],"src_path":"/s","unlisted":)" + nested_mixed(300, surrogates)),
  };
  // The printed text is cut because the longest reply is about four million characters.
  for (const std::string& text : fine) EXPECT_EQ(parse(text), "ok /host/target") << text.substr(0, 200);

  // Their syntax is still checked, however deep the fault lies.
  const std::string unclosed = kHead + R"("unlisted":)" + std::string(300, '[');
  // The innermost array is closed by a brace. That brace is the last character of the text, so the
  // column equals the length.
  const std::string crossed = kHead + R"("unlisted":)" + std::string(300, '[') + "1}";
  const std::string bad_escape = kHead + R"("unlisted":)" + nested_mixed(300, R"("\q")") + "," + kTail;
  // An odd number of levels puts an object innermost, where the cases with 300 have an array, so
  // both containers are seen to pass the error on.
  const std::string short_hex = kHead + R"("unlisted":)" + nested_mixed(301, R"("\uD8")") + "," + kTail;
  const std::string control = kHead + R"("unlisted":)" + nested_mixed(300, "\"a\tb\"") + "," + kTail;
  const std::string bad_literal = kHead + R"("unlisted":)" + nested_mixed(300, "tru") + "," + kTail;
  // at() gives the column of the backslash. One more is the letter of the bad escape, and four
  // more is the quote that cuts the short hexadecimal escape off after two digits. The control
  // character is marked at the tab itself, and the broken literal one past "tru".
  const Case broken[] = {
      {unclosed, "EOF while parsing a list @1:" + std::to_string(unclosed.size() + 1)},
      {crossed, "expected `,` or `]` @1:" + std::to_string(crossed.size())},
      {bad_escape, "invalid escape @1:" + std::to_string(at(bad_escape, R"(\q)") + 1)},
      {short_hex, "unexpected end of hex escape @1:" + std::to_string(at(short_hex, R"(\uD8")") + 4)},
      {control, "control character (\\u0000-\\u001F) found while parsing a string @1:" +
                    std::to_string(at(control, "\t"))},
      {bad_literal, "expected ident @1:" + std::to_string(at(bad_literal, "tru") + 3)},
  };
  for (const Case& c : broken) EXPECT_EQ(parse(c.text), c.want) << c.text.substr(0, 200);
}

// Next to such skipped values, the values that are read keep every check
// and the limit of 127 levels, with their exact messages and positions.
TEST(MetadataReply, ReadValuesBesideSkippedOnesKeepEveryCheck) {
  // This value breaks both rules for values that are read, the depth limit and the pairing of
  // surrogates. If skipping it left a trace in the reader's state, the values read after it would
  // be judged wrongly. It ends with a comma so that another member can follow.
  const std::string deep_skipped = R"("unlisted":)" + nested_mixed(300, R"("\uD800")") + ",";
  const std::string deep_metadata = kHead + deep_skipped + R"("metadata":)" + nested_arrays(127) + "," + kTail;
  const std::string surrogate_metadata = kHead + deep_skipped + R"("metadata":["\uDC00"],)" + kTail;
  const std::string lone_in_metadata = kHead + deep_skipped + R"("metadata":{"a":"\uD800x"},)" + kTail;
  const std::string lone_root = R"({"packages":[],"workspace_members":[],"workspace_root":"/w",)" + deep_skipped +
                                R"("target_directory":"\uD800x","version":1})";
  const std::string package_metadata =
      with_package(R"("dependencies":[],)" + deep_skipped + R"("metadata":)" + nested_arrays(125));
  const std::string package_surrogate =
      with_package(R"("dependencies":[],)" + deep_skipped + R"("metadata":"\uDC00")");
  const std::string target_name =
      with_target(R"("kind":["lib"],"src_path":"/s",)" + deep_skipped + R"("name":"\uDC00")");
  // after() with the key gives the column of the value's opening quote, so adding 1 leads to the
  // backslash of the escape. The last case searches from the end, because the package has a "name"
  // of its own further left; "name": is 7 characters, so 9 past its offset is the column of the
  // backslash.
  const Case cases[] = {
      {kHead + deep_skipped + R"("metadata":)" + nested_arrays(126) + "," + kTail, "ok /host/target"},
      {deep_metadata, "recursion limit exceeded @1:" + std::to_string(after(deep_metadata, R"("metadata":)") + 126)},
      {surrogate_metadata,
       "invalid unicode code point @1:" + std::to_string(after(surrogate_metadata, R"("metadata":[)") + 1)},
      {lone_in_metadata,
       "lone leading surrogate in hex escape @1:" + std::to_string(after(lone_in_metadata, R"("metadata":{"a":)") + 1)},
      {lone_root,
       "lone leading surrogate in hex escape @1:" + std::to_string(after(lone_root, R"("target_directory":)") + 1)},
      {package_metadata,
       "recursion limit exceeded @1:" + std::to_string(after(package_metadata, R"("metadata":)") + 124)},
      {package_surrogate,
       "invalid unicode code point @1:" + std::to_string(after(package_surrogate, R"("metadata":)") + 1)},
      {target_name, "invalid unicode code point @1:" + std::to_string(target_name.rfind(R"("name":)") + 9)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text.substr(0, 200);
}

// Each record of the reply as a table of its keys: every key with a value it
// takes, whether it is required, and what a null there gives.
struct Key {
  // The value is JSON text, put into the reply as it stands, so strings carry their own quotes.
  std::string name;
  std::string value;
  bool required;
  std::string null_expected;  // the "expected" of the message for null; empty where null is taken
};

// A record in place: `before` + "{" + its members + "}" + `after` is a
// whole reply.
struct Record {
  // Used only in failure messages, to tell which record a loop had reached.
  std::string name;
  std::string before;
  std::vector<Key> keys;
  std::string after;
};


// Follows the bracket that closes the packages array, and so begins with a comma.
const std::string kWorkspaceTail = R"(,"workspace_members":[],"workspace_root":"/w",)" + kTail;
// Leaves the reply, the packages array and the package open, for a member to be added. The
// record's "after" has to close what its "before" opened.
const std::string kInPackage = R"({"packages":[{"name":"p","version":"1.0.0","id":"p 1.0.0",)"
                               R"("features":{},"manifest_path":"/w/Cargo.toml",)";
// The next three prefixes build on each other, each going one record deeper into the resolve
// graph.
const std::string kInResolve = kHead + R"("resolve":{"nodes":[)";
const std::string kInNode = kInResolve + R"({"id":"a","dependencies":[],"deps":[)";
const std::string kInNodeDep = kInNode + R"({"name":"n","pkg":"p","dep_kinds":[)";

// Must stay below the strings it uses, since objects at this level are initialised in the order
// they are written. The two properties of a key are independent: "kind" is required and takes
// null, while "authors" may be left out but refuses null. The target directory must be
// /host/target, as the loops below expect it in each reply that parses. A key that is added here
// is covered by all of those loops.
const Record kRecords[] = {
    {"workspace", "",
     {{"packages", "[]", true, "a sequence of packages"},
      {"workspace_members", R"(["p 1.0.0"])", true, "a sequence of strings"},
      {"resolve", R"({"nodes":[]})", false, ""},
      {"workspace_root", R"("/w")", true, "a string"},
      {"target_directory", R"("/host/target")", true, "a string"},
      {"metadata", R"({"a":[1]})", false, ""},
      {"version", "1", true, "a non-negative integer"}},
     ""},
    {"package", R"({"packages":[)",
     {{"name", R"("p")", true, "a string"},
      {"version", R"("1.0.0")", true, "a semantic version string"},
      {"id", R"("p 1.0.0")", true, "a string"},
      {"license", R"("MIT")", false, ""},
      {"license_file", R"("LICENSE")", false, ""},
      {"description", R"("d")", false, ""},
      {"source", R"("registry+r")", false, ""},
      {"dependencies", "[]", true, "a sequence of dependencies"},
      {"targets", "[]", true, "a sequence of targets"},
      {"features", R"({"f":[]})", true, "a map of features"},
      {"manifest_path", R"("/w/Cargo.toml")", true, "a string"},
      {"metadata", R"({"m":null})", false, ""},
      {"publish", R"(["r"])", false, ""},
      {"authors", R"(["a"])", false, "a sequence of strings"},
      {"categories", R"(["c"])", false, "a sequence of strings"},
      {"keywords", R"(["k"])", false, "a sequence of strings"},
      {"readme", R"("README.md")", false, ""},
      {"repository", R"("https://r")", false, ""},
      {"homepage", R"("https://h")", false, ""},
      {"documentation", R"("https://d")", false, ""},
      {"edition", R"("2021")", false, "an edition string"},
      {"links", R"("z")", false, ""},
      {"default_run", R"("p")", false, ""},
      {"rust_version", R"("1.70")", false, ""}},
     "]" + kWorkspaceTail},
    {"dependency", kInPackage + R"("targets":[],"dependencies":[)",
     {{"name", R"("d")", true, "a string"},
      {"source", R"("registry+r")", false, ""},
      {"req", R"("^1")", true, "a version requirement string"},
      {"kind", R"("dev")", true, ""},
      {"rename", R"("e")", false, ""},
      {"optional", "false", true, "a boolean"},
      {"uses_default_features", "true", true, "a boolean"},
      {"features", R"(["x"])", true, "a sequence of strings"},
      {"target", R"!("cfg(unix)")!", false, ""},
      {"registry", R"("r")", false, ""},
      {"path", R"("/d")", false, ""}},
     "]}]" + kWorkspaceTail},
    {"target", kInPackage + R"("dependencies":[],"targets":[)",
     {{"name", R"("t")", true, "a string"},
      {"kind", R"(["lib"])", true, "a sequence of strings"},
      {"crate_types", R"(["cdylib"])", false, "a sequence of strings"},
      {"required-features", R"(["f"])", false, "a sequence of strings"},
      {"src_path", R"("/w/src/lib.rs")", true, "a string"},
      {"edition", R"("2024")", false, "an edition string"},
      {"doctest", "false", false, "a boolean"},
      {"test", "false", false, "a boolean"},
      {"doc", "false", false, "a boolean"}},
     "]}]" + kWorkspaceTail},
    {"resolve", kHead + R"("resolve":)",
     {{"nodes", "[]", true, "a sequence of nodes"},
      {"root", R"("a")", false, ""}},
     "," + kTail},
    {"node", kInResolve,
     {{"id", R"("a")", true, "a string"},
      {"dependencies", R"(["b"])", true, "a sequence of strings"},
      {"deps", "[]", false, "a sequence of node dependencies"},
      {"features", R"(["f"])", false, "a sequence of strings"}},
     "]}," + kTail},
    {"node dependency", kInNode,
     {{"name", R"("n")", true, "a string"},
      {"pkg", R"("p")", true, "a string"},
      {"dep_kinds", "[]", false, "a sequence of dependency kinds"}},
     "]}]}," + kTail},
    {"dependency kind", kInNodeDep,
     {{"kind", R"("dev")", true, ""},
      {"target", R"("x86_64-pc-windows-msvc")", false, ""}},
     "]}]}]}," + kTail},
};

std::string reply(const Record& r, const std::string& members) { return r.before + "{" + members + "}" + r.after; }

// One past the closing brace of the record.
size_t past_the_record(const Record& r, const std::string& members) { return r.before.size() + members.size() + 3; }

// The baseline for the loops that follow. If the full table did not parse, an error after one
// change would prove nothing about that change.
TEST(MetadataReply, EachRecordTakesEveryKeyOfItsTable) {
  for (const Record& r : kRecords) EXPECT_EQ(parse(reply(r, members_of(r.keys))), "ok /host/target") << r.name;
}

TEST(MetadataReply, DroppingEachRequiredKeyIsAMissingField) {
  for (const Record& r : kRecords) {
    for (const Key& k : r.keys) {
      // The second argument names the key to leave out, so each round differs from the accepted
      // reply in that key alone.
      const std::string members = members_of(r.keys, k.name);
      // An optional key must be missed without complaint. For a required one the column is one
      // past the record's own brace, not the end of the reply: for "resolve" without "nodes", 70
      // characters come before it and "root":"a" is 10, so the braces and the step past them give
      // 83.
      const std::string want = k.required ? "missing field `" + k.name + "` @1:" +
                                                std::to_string(past_the_record(r, members))
                                          : "ok /host/target";
      EXPECT_EQ(parse(reply(r, members)), want) << r.name << " without " << k.name;
    }
  }
}

TEST(MetadataReply, NullIsTakenOnlyWhereTheTableSays) {
  for (const Record& r : kRecords) {
    for (const Key& k : r.keys) {
      const std::string members = members_of(r.keys, "", k.name);
      const std::string text = reply(r, members);
      std::string want = "ok /host/target";
      if (!k.null_expected.empty()) {
        // The offset of the null, counted from 0: the text before the record, its brace, the place
        // of the key, then the name with two quotes and a colon. For "nodes" in "resolve" that is
        // 70 + 1 + 0 + 5 + 3 = 79, which is column 80. The search includes the key because a bare
        // null also occurs inside the package's metadata value.
        const size_t null_at = r.before.size() + 1 + members.find("\"" + k.name + "\":null") + k.name.size() + 3;
        want = "invalid type: null, expected " + k.null_expected + " @1:" + std::to_string(null_at + 1);
      }
      EXPECT_EQ(parse(text), want) << r.name << " with " << k.name << " null";
    }
  }
}

TEST(MetadataReply, EachListedKeyGivenTwiceIsADuplicate) {
  for (const Record& r : kRecords) {
    for (const Key& k : r.keys) {
      // Ends just after the colon of the repeated key, so its length gives the place of the second
      // value: one for the record's brace and one for counting from 1 make the 2 below.
      const std::string members = members_of(r.keys) + ",\"" + k.name + "\":";
      const std::string want = "duplicate field `" + k.name + "` @1:" + std::to_string(r.before.size() + members.size() + 2);
      // The second value is as good as the first, so the repetition is the only thing that can be
      // refused.
      EXPECT_EQ(parse(reply(r, members + k.value)), want) << r.name << " with " << k.name << " twice";
    }
  }
}

// With several required keys missing, the first in the record's own order
// is reported, whatever order the rest came in.
TEST(MetadataReply, TheFirstMissingKeyInTableOrder) {
  // Lacks both the workspace root and the target directory, and has the other keys in reverse. The
  // root is reported because it comes first in the record, not because of anything in the text.
  const std::string no_root_nor_directory = R"({"version":1,"workspace_members":[],"packages":[]})";
  // Lacks "name" and "kind", and "name" is the one reported.
  const std::string target = with_target(R"("src_path":"/s","edition":"2021")");
  const Case cases[] = {
      {no_root_nor_directory, "missing field `workspace_root` @1:" + std::to_string(no_root_nor_directory.size() + 1)},
      {target, "missing field `name` @1:" + std::to_string(after(target, R"("edition":"2021"})"))},
      {"{}", "missing field `packages` @1:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(MetadataOutput, PicksTheFirstLineThatStartsWithABrace) {
  const std::string reply = kHead + kTail;
  // Starts with a brace and is valid JSON, but has no version. It is a candidate that fails after
  // it has been chosen.
  const std::string bad = kHead + R"("target_directory":"/t"})";
  // The brace must be the first character of its line, so a single space or tab before it
  // disqualifies the reply. The first such line decides: when it fails, a good reply on the next
  // line is not tried. A lone brace before the reply is therefore the whole text that gets parsed,
  // and it ends in column 2.
  const Case cases[] = {
      {"warning: a\nwarning: b\n" + reply + "\n", "ok /host/target"},
      {"\n\n" + reply, "ok /host/target"},
      {"warning: a\r\n\r\n" + reply + "\r\n", "ok /host/target"},
      {reply + "\r", "ok /host/target"},  // a last line keeps its carriage return: whitespace
      {" " + reply + "\n", "NoJsonLine"},
      {"\t" + reply, "NoJsonLine"},
      {"", "NoJsonLine"},
      {"\n\r\n\n", "NoJsonLine"},
      {"[" + reply + "]\n", "NoJsonLine"},
      // Only the first candidate is parsed.
      {bad + "\n" + reply + "\n", "missing field `version` @1:" + std::to_string(bad.size() + 1)},
      {reply + " {}\n", "trailing characters @1:" + std::to_string(reply.size() + 2)},
      {"{\n" + reply, "EOF while parsing an object @1:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_metadata_output(c.text)), c.want) << c.text;
}

// The reply comes from a file, so no cargo is needed, and the paths in it are compared only as
// text and need not exist on this machine.
TEST(MetadataOutput, RealCargoReply) {
  std::ifstream in(kFixtures + "real-workspace.json", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  MetadataResult result = parse_metadata_output(all.str());
  ASSERT_TRUE(std::holds_alternative<WorkspaceMetadata>(result)) << outcome(result);
  const auto& m = std::get<WorkspaceMetadata>(result);
  EXPECT_EQ(m.target_directory, "/tmp/workspace/target");
  EXPECT_EQ(m.workspace_root, "/tmp/workspace");
  EXPECT_EQ(m.version, 1u);
  ASSERT_EQ(m.packages.size(), 3u);
  EXPECT_EQ(m.workspace_members.size(), 3u);
  // Packages are addressed by index here, so the order in the file must be kept by the parser.
  EXPECT_EQ(m.packages[1].name, "beta");
  EXPECT_EQ(m.packages[1].dependencies.size(), 10u);
  EXPECT_EQ(m.packages[2].targets[1].name, "build-script-build");
}

}  // namespace
}  // namespace velmoor
