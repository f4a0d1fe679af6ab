/*
 * Checks that a line becomes a typed message only when it begins, after any JSON whitespace, with
 * a complete and valid object of a known "reason", and otherwise comes back unchanged as a text
 * line. Sample lines are built once as constants, and small helpers derive variants by replacing
 * pieces of their text. Two tables drive the broad tests: one lists whole lines with the kind
 * expected, the other describes JSON objects by their keys so that absence, null and repetition
 * can be tried on each key. Lines from both go through the full parser and the classifier, which
 * must agree. The later tests look at field values, defaults, list order and the lifetime of a
 * message's memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/messages.h"
#include "key_table_test_support.h"
#include "records_test_support.h"

namespace velmoor {
namespace {

using testing::members_of;
using testing::owned;
using testing::strings;

constexpr MessageKind kArtifact = MessageKind::kCompilerArtifact;
constexpr MessageKind kMessage = MessageKind::kCompilerMessage;
constexpr MessageKind kScript = MessageKind::kBuildScriptExecuted;
constexpr MessageKind kFinished = MessageKind::kBuildFinished;
// There is no separate error kind: valid JSON that breaks a rule, broken JSON and plain prose are
// all expected to come back as this one.
constexpr MessageKind kText = MessageKind::kTextLine;

// "success" is true here so that appending a second object with false shows which of the two
// objects was read.
const std::string kFinishedLine = R"({"reason":"build-finished","success":true})";

// Leaves out the optional "required-features" and gives "crate_types" other values than "kind", so
// a mix-up of the two lists would show. Cases search for this whole text inside the longer lines,
// so those lines must embed it unchanged.
const std::string kTarget =
    R"({"kind":["lib"],"crate_types":["cdylib","rlib"],"name":"my-crate","src_path":"/s/lib.rs",)"
    R"("edition":"2021","doctest":true,"test":true,"doc":true})";
// "test" is false here but true in kTarget. A search for `"test":false}` therefore lands in the
// profile, although the target stands earlier in the line.
const std::string kProfile =
    R"({"opt_level":"0","debuginfo":2,"debug_assertions":true,"overflow_checks":true,"test":false})";
// Must stay below kTarget and kProfile. Non-constexpr strings in one source file are constructed
// in the order they are defined, so using a later one here would read it before it exists.
const std::string kArtifactLine =
    R"({"reason":"compiler-artifact","package_id":"p 0.1.0","manifest_path":"/s/Cargo.toml","target":)" +
    kTarget + R"(,"profile":)" + kProfile +
    R"(,"features":["f"],"filenames":["/t/libmy_crate.so","/t/libmy_crate.rlib"],"executable":null,"fresh":false})";

// The numbers fit the text "let x": five bytes, so bytes 0 to 5 with the end excluded, and columns
// 1 to 6 counted from one. Tests that check byte_end 5 and column_end 6 depend on them.
const std::string kSpan =
    R"({"file_name":"src/lib.rs","byte_start":0,"byte_end":5,"line_start":1,"line_end":1,)"
    R"("column_start":1,"column_end":6,"is_primary":true,"text":[{"text":"let x","highlight_start":1,)"
    R"("highlight_end":6}],"label":null,"suggested_replacement":null,"suggestion_applicability":null,)"
    R"("expansion":null})";
// In a raw string the \n stays a backslash and an n, which is a JSON escape; the parsed value ends
// in a real newline. "rendered" stands after "children", which lets a test put a bad value behind
// a long list of children.
const std::string kDiagnostic =
    R"({"message":"unused","code":{"code":"E0001","explanation":null},"level":"warning","spans":[)" + kSpan +
    R"(],"children":[],"rendered":"warning: unused\n"})";
// Carries the same target as the artifact line, so a classifier that took the name from any target
// would be caught.
const std::string kMessageLine =
    R"({"reason":"compiler-message","package_id":"p 0.1.0","target":)" + kTarget + R"(,"message":)" +
    kDiagnostic + "}";

// "out_dir" is the last member, so a case that drops it must remove the comma before it as well,
// or the line would fail for its trailing comma instead.
const std::string kScriptLine =
    R"({"reason":"build-script-executed","package_id":"p 0.1.0","linked_libs":["m"],)"
    R"("linked_paths":["native=/x"],"cfgs":["c"],"env":[["K","V"]],"out_dir":"/o"})";

// `base` with the first `from` replaced by `to`.
std::string with(const std::string& base, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` must be specific enough to hit the intended place.
  // A bare `"test":` in the artifact line, for example, would change the target and not the
  // profile.
  size_t at = base.find(from);
  // A search text that no longer occurs fails the test. Without this check the base line would be
  // used unchanged, and a case that expects the base's own kind would pass without testing
  // anything.
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return base;
  // `from` and `to` may differ in length, and an empty `to` deletes the match. The caller must
  // then include a neighbouring comma in `from` to keep the JSON valid.
  return base.substr(0, at) + to + base.substr(at + from.size());
}

// The same message with its "reason" member moved to the end.
std::string reason_last(const std::string& line) {
  // Takes everything up to the first comma as the "reason" member, so "reason" must come first and
  // its value must hold no comma.
  size_t comma = line.find(',');
  // The length leaves out the text up to the comma and the closing brace, which must be the last
  // character. `{"reason":"r","a":1}` has its comma at 13, so `"a":1` is followed by
  // `"reason":"r"` and the result is `{"a":1,"reason":"r"}`.
  return "{" + line.substr(comma + 1, line.size() - comma - 2) + "," + line.substr(1, comma - 1) + "}";
}

// nested(2) gives `[[]]`. The brackets balance, so the value is valid JSON and only its depth can
// cause a rejection. `levels` must not be negative, because it is converted to an unsigned length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A diagnostic whose innermost child, `depth` levels down, has `level`.
std::string diagnostic_chain(int depth, const std::string& level) {
  // Starts from the innermost diagnostic, so a depth of 0 returns it alone with the new level.
  std::string d = with(kDiagnostic, R"("level":"warning")", R"("level":")" + level + "\"");
  // Wraps from the inside out: the outer diagnostics keep the valid level "warning", and only the
  // innermost one can make the line fail. Each round adds an array and an object, so a depth of
  // 120 adds 240 levels of JSON nesting and a depth of 300 adds 600.
  for (int i = 0; i < depth; ++i) d = with(kDiagnostic, R"("children":[])", R"("children":[)" + d + "]");
  return d;
}

// One row of the table: a label for failure output, the exact input line and the kind that both
// ways of reading must give.
struct Case {
  std::string name;
  std::string line;
  MessageKind kind;
};

// Builds the table on each call, after the constants above have been constructed. Where a case has
// a partner on the other side of a rule, keep both, since one alone does not show where the rule
// changes.
std::vector<Case> cases() {
  const std::string& bf = kFinishedLine;
  const std::string& art = kArtifactLine;
  const std::string& cm = kMessageLine;
  const std::string& bse = kScriptLine;
  // Stops at the digit, so the comma that follows stays in place and a replacement supplies only
  // the key and its new number. The rows using it place the upper bound at 4294967295, the largest
  // unsigned 32-bit value: 4294967296 is refused, as are -0, 1.0, 1e0 and 01.
  const std::string span_line_start = R"("line_start":1)";
  // In the depth rows, nested(500) inside the line's own object makes 501 levels and is read,
  // while nested(600) makes 601 and gives a text line. A change of the parser's limit must stay
  // between these. The row of a million open brackets has to end as a text line too, without using
  // up the stack.
  return {
      // Where "reason" stands, how it is written.
      {"finished", bf, kFinished},
      {"reason last", R"({"success":true,"reason":"build-finished"})", kFinished},
      {"reason between unlisted keys", R"({"x":[{}],"success":false,"reason":"build-finished","y":"z"})", kFinished},
      {"reason in other case", R"({"reason":"Build-Finished","success":true})", kText},
      {"numeric reason", R"({"reason":3,"success":true})", kText},
      {"null reason", R"({"reason":null,"success":true})", kText},
      {"unknown reason", R"({"reason":"build-started","success":true})", kText},
      {"no reason", R"({"success":true})", kText},
      {"empty object", "{}", kText},
      {"reason twice, first", R"({"reason":"build-finished","reason":"build-finished","success":true})", kText},
      {"reason twice, later", R"({"success":true,"reason":"build-finished","reason":"build-finished"})", kText},
      {"reason later, bad second", R"({"success":true,"reason":"build-finished","reason":"x"})", kText},
      {"escaped reason", R"({"reason":"build\u002dfinished","success":true})", kFinished},
      {"escaped key", R"({"re\u0061son":"build-finished","succ\u0065ss":true})", kFinished},
      {"reason of another payload", R"({"reason":"compiler-artifact","success":true})", kText},
      {"artifact, reason last", reason_last(art), kArtifact},
      {"message, reason last", reason_last(cm), kMessage},
      {"script, reason last", reason_last(bse), kScript},
      {"reason last, then a bad listed value", with(reason_last(art), R"("fresh":false)", R"("fresh":1)"), kText},

      // Presence and duplicates.
      {"success missing", R"({"reason":"build-finished"})", kText},
      {"success as string", R"({"reason":"build-finished","success":"true"})", kText},
      {"success null", R"({"reason":"build-finished","success":null})", kText},
      {"success twice, equal", R"({"reason":"build-finished","success":true,"success":true})", kText},
      {"unlisted key twice", R"({"reason":"build-finished","x":1,"success":true,"x":{"y":2}})", kFinished},
      {"manifest_path absent", with(art, R"("manifest_path":"/s/Cargo.toml",)", ""), kArtifact},
      {"manifest_path null", with(art, R"("/s/Cargo.toml")", "null"), kText},
      {"executable absent", with(art, R"("executable":null,)", ""), kArtifact},
      {"executable given", with(art, R"("executable":null)", R"("executable":"/t/bin")"), kArtifact},
      {"executable a number", with(art, R"("executable":null)", R"("executable":5)"), kText},
      {"filenames missing", with(art, R"("filenames":["/t/libmy_crate.so","/t/libmy_crate.rlib"],)", ""), kText},
      {"features of numbers", with(art, R"(["f"])", "[1]"), kText},
      {"fresh as string", with(art, R"("fresh":false)", R"("fresh":"false")"), kText},
      {"target null", with(art, kTarget, "null"), kText},
      {"target positional", with(art, kTarget, R"(["my-crate",["lib"]])"), kText},
      {"target without defaults", with(art, kTarget, R"({"kind":["lib"],"name":"my-crate","src_path":"/s/lib.rs"})"), kArtifact},
      {"target without src_path", with(art, R"("src_path":"/s/lib.rs",)", ""), kText},
      {"crate_types null", with(art, R"(["cdylib","rlib"])", "null"), kText},
      {"doctest null", with(art, R"("doctest":true)", R"("doctest":null)"), kText},
      {"target name twice", with(art, R"("name":"my-crate")", R"("name":"my-crate","name":"my-crate")"), kText},
      {"profile test twice", with(art, R"("test":false})", R"("test":false,"test":false})"), kText},
      {"unlisted key in target twice", with(art, R"("name":"my-crate")", R"("x":1,"name":"my-crate","x":1)"), kArtifact},
      {"env pair of three", with(bse, R"(["K","V"])", R"(["K","V","W"])"), kText},
      {"env pair of one", with(bse, R"(["K","V"])", R"(["K"])"), kText},
      {"env flat", with(bse, R"([["K","V"]])", R"(["K","V"])"), kText},
      {"env empty", with(bse, R"([["K","V"]])", "[]"), kScript},
      {"out_dir absent", with(bse, R"(,"out_dir":"/o")", ""), kScript},
      {"out_dir null", with(bse, R"("/o")", "null"), kText},
      {"cfgs missing", with(bse, R"("cfgs":["c"],)", ""), kText},
      {"code null", with(cm, R"({"code":"E0001","explanation":null})", "null"), kMessage},
      {"code without explanation", with(cm, R"(,"explanation":null)", ""), kMessage},
      {"code empty", with(cm, R"({"code":"E0001","explanation":null})", "{}"), kText},
      {"rendered absent", with(cm, R"(,"rendered":"warning: unused\n")", ""), kMessage},
      {"children missing", with(cm, R"("children":[],)", ""), kText},
      {"span line without highlight_end", with(cm, R"(,"highlight_end":6)", ""), kText},

      // Enumerations, at any depth.
      {"edition 2030", with(art, R"("2021")", R"("2030")"), kArtifact},
      {"edition 2023", with(art, R"("2021")", R"("2023")"), kText},
      {"edition as number", with(art, R"("2021")", "2021"), kText},
      {"level outside the set", with(cm, R"("level":"warning")", R"("level":"Warning")"), kText},
      {"ice level", with(cm, R"("level":"warning")", R"("level":"error: internal compiler error")"), kMessage},
      {"children nested, valid", with(cm, kDiagnostic, diagnostic_chain(5, "help")), kMessage},
      {"bad level five children down", with(cm, kDiagnostic, diagnostic_chain(5, "hint")), kText},
      {"applicability known", with(cm, R"("suggestion_applicability":null)", R"("suggestion_applicability":"MaybeIncorrect")"), kMessage},
      {"applicability unknown", with(cm, R"("suggestion_applicability":null)", R"("suggestion_applicability":"Sometimes")"), kText},
      {"expansion", with(cm, R"("expansion":null)", R"("expansion":{"span":)" + kSpan + R"(,"macro_decl_name":"m!","def_site_span":)" + kSpan + "}"), kMessage},
      {"expansion without macro name", with(cm, R"("expansion":null)", R"("expansion":{"span":)" + kSpan + "}"), kText},
      {"bad integer in a def-site span", with(cm, R"("expansion":null)", R"("expansion":{"span":)" + kSpan + R"(,"macro_decl_name":"m!","def_site_span":)" + with(kSpan, span_line_start, R"("line_start":-1)") + "}"), kText},

      // "debuginfo": an integer or one of the two named levels.
      {"debuginfo line-tables-only", with(art, R"("debuginfo":2)", R"("debuginfo":"line-tables-only")"), kArtifact},
      {"debuginfo line-directives-only", with(art, R"("debuginfo":2)", R"("debuginfo":"line-directives-only")"), kArtifact},
      {"debuginfo other case", with(art, R"("debuginfo":2)", R"("debuginfo":"Line-Tables-Only")"), kText},
      {"debuginfo digits as string", with(art, R"("debuginfo":2)", R"("debuginfo":"2")"), kText},
      {"debuginfo boolean", with(art, R"("debuginfo":2)", R"("debuginfo":true)"), kText},
      {"debuginfo null", with(art, R"("debuginfo":2)", R"("debuginfo":null)"), kArtifact},
      {"debuginfo absent", with(art, R"("debuginfo":2,)", ""), kArtifact},

      // The integer rule.
      {"byte_start zero", cm, kMessage},
      {"line_start max", with(cm, span_line_start, R"("line_start":4294967295)"), kMessage},
      {"line_start too large", with(cm, span_line_start, R"("line_start":4294967296)"), kText},
      {"line_start huge", with(cm, span_line_start, R"("line_start":184467440737095516160)"), kText},
      {"line_start negative", with(cm, span_line_start, R"("line_start":-1)"), kText},
      {"line_start minus zero", with(cm, span_line_start, R"("line_start":-0)"), kText},
      {"line_start fraction", with(cm, span_line_start, R"("line_start":1.0)"), kText},
      {"line_start exponent", with(cm, span_line_start, R"("line_start":1e0)"), kText},
      {"line_start leading zero", with(cm, span_line_start, R"("line_start":01)"), kText},
      {"debuginfo too large", with(art, R"("debuginfo":2)", R"("debuginfo":4294967296)"), kText},

      // Whitespace, terminators, what follows the object.
      {"empty line", "", kText},
      {"blank line", " \t\r\n", kText},
      {"leading whitespace", " \t\r\n" + bf, kFinished},
      {"leading form feed", "\f" + bf, kText},
      {"carriage return after", bf + "\r", kFinished},
      {"second object after", bf + R"({"reason":"build-finished","success":false})", kFinished},
      {"garbage after", bf + "} ] \x01 not json", kFinished},
      {"cut short", bf.substr(0, bf.size() - 1), kText},
      {"trailing comma", R"({"reason":"build-finished","success":true,})", kText},
      {"bad unlisted value", R"({"reason":"build-finished","success":true,"x":[1,]})", kText},
      {"bad unlisted number", R"({"reason":"build-finished","x":01,"success":true})", kText},
      {"bad escape in unlisted value", R"({"reason":"build-finished","x":"\q","success":true})", kText},
      {"control byte in a string", with(cm, "warning: unused", "warning:\tunused"), kText},
      {"positional form", R"(["build-finished",true])", kText},
      {"string", R"("build-finished")", kText},
      {"number", "42", kText},
      {"literal", "true", kText},
      {"null", "null", kText},
      {"prose", "   Compiling my-crate v0.1.0", kText},

      // Depth: within the limit is read, beyond it is a text line.
      {"deep unlisted value", R"({"reason":"build-finished","success":true,"x":)" + nested(500) + "}", kFinished},
      {"too deep unlisted value", R"({"reason":"build-finished","success":true,"x":)" + nested(600) + "}", kText},
      {"too deep before reason", R"({"x":)" + nested(600) + R"(,"reason":"build-finished","success":true})", kText},
      {"a million brackets", R"({"reason":"build-finished","success":true,"x":)" + std::string(1'000'000, '['), kText},
      {"children too deep", with(cm, kDiagnostic, diagnostic_chain(300, "help")), kText},
      {"children deep within the limit", with(cm, kDiagnostic, diagnostic_chain(120, "help")), kMessage},
  };
}

// Runs each row through the parser and the classifier, so a rule changed in only one of them shows
// up as a disagreement with the table.
TEST(LineRule, TableOfCases) {
  for (const Case& c : cases()) {
    BuildMessage m = parse_message_line(c.line);
    // Cuts the printed line to 300 characters, because some rows are very long and one holds a
    // million brackets.
    EXPECT_EQ(kind_of(m), c.kind) << c.name << ": " << c.line.substr(0, 300);
    // std::get throws when the variant holds another type, so the text is compared only once the
    // kind is known. The comparison is with the whole input, including whitespace and anything
    // after the object.
    if (kind_of(m) == kText) {
      EXPECT_EQ(std::get<TextLineRecord>(m).text, c.line) << c.name;
    }
    std::string name = "untouched";
    bool success = false;
    EXPECT_EQ(classify_message_line(c.line, name, success), c.kind) << c.name;
  }
}

// Each record of the messages as a table of its keys: a value each takes,
// whether it is required, and whether null is taken there.
struct Key {
  // The name as written in the JSON, which can differ from the C++ field: "required-features" is
  // read into required_features.
  std::string name;
  // JSON text, not a plain string, so string values carry their own quotes. It must be valid for
  // the key, because the unchanged record is expected to be accepted.
  std::string value;
  // Being optional does not imply that null is accepted. "manifest_path" may be absent but not
  // null, while "executable" may be either.
  bool required;
  // No row sets this together with `required`: the keys that accept null may also be left out.
  bool takes_null;
};

// A record in place: `before` + "{" + its members + "}" + `after` is a whole
// line of kind `kind`.
struct Record {
  std::string name;
  // Ends exactly where the record's opening brace belongs. It is empty for a record that is itself
  // the whole line.
  std::string before;
  std::vector<Key> keys;
  // Closes whatever `before` left open, in reverse order, and adds the members that the
  // surrounding objects still require.
  std::string after;
  // The kind of the whole line, not of the record: a span or an error code is tested inside a
  // compiler message.
  MessageKind kind;
};


// Each record is listed with its keys and placed in otherwise valid surroundings, so a rejection
// comes from the key under test. A key added to the parser needs a row here to have its absence,
// null and repetition tested.
std::vector<Record> records() {
  const std::string in_artifact = R"({"reason":"compiler-artifact","package_id":"p","target":)";
  // Leaves out "manifest_path" and "executable", which are optional, and supplies the required
  // members that follow the profile.
  const std::string artifact_rest = R"(,"features":[],"filenames":[],"fresh":false})";
  const std::string in_message = R"({"reason":"compiler-message","package_id":"p","target":)" + kTarget + R"(,"message":)";
  // Leaves the message object and its "spans" array open. A record placed directly in the array is
  // therefore closed by `]}}`: the array, the message and the line.
  const std::string in_spans = in_message + R"({"message":"m","level":"note","children":[],"spans":[)";
  // Goes one step deeper, into a span whose "text" array is still open. The span line row closes
  // it with `]}]}}`: text array, span, spans array, message, line.
  const std::string span_head = R"({"file_name":"f","byte_start":0,"byte_end":1,"line_start":1,"line_end":1,)"
                                R"("column_start":1,"column_end":2,"is_primary":true,"text":[)";
  // Has no "def_site_span", so the span row also shows that an expansion is accepted without one.
  const std::string expansion = R"({"span":)" + kSpan + R"(,"macro_decl_name":"m!"})";
  return {
      {"artifact", "",
       {{"reason", R"("compiler-artifact")", true, false},
        {"package_id", R"("p 0.1.0")", true, false},
        {"manifest_path", R"("/s/Cargo.toml")", false, false},
        {"target", kTarget, true, false},
        {"profile", kProfile, true, false},
        {"features", R"(["f"])", true, false},
        {"filenames", R"(["/t/a.so"])", true, false},
        {"executable", R"("/t/bin")", false, true},
        {"fresh", "false", true, false}},
       "", kArtifact},
      {"target", in_artifact,
       {{"name", R"("n")", true, false},
        {"kind", R"(["lib"])", true, false},
        {"crate_types", R"(["cdylib"])", false, false},
        {"required-features", R"(["f"])", false, false},
        {"src_path", R"("/s/lib.rs")", true, false},
        {"edition", R"("2021")", false, false},
        {"doctest", "true", false, false},
        {"test", "true", false, false},
        {"doc", "true", false, false}},
       R"(,"profile":)" + kProfile + artifact_rest, kArtifact},
      {"profile", in_artifact + kTarget + R"(,"profile":)",
       {{"opt_level", R"("0")", true, false},
        {"debuginfo", "2", false, true},
        {"debug_assertions", "true", true, false},
        {"overflow_checks", "true", true, false},
        {"test", "false", true, false}},
       artifact_rest, kArtifact},
      {"compiler message", "",
       {{"reason", R"("compiler-message")", true, false},
        {"package_id", R"("p 0.1.0")", true, false},
        {"target", kTarget, true, false},
        {"message", kDiagnostic, true, false}},
       "", kMessage},
      {"diagnostic", in_message,
       {{"message", R"("m")", true, false},
        {"code", R"({"code":"E1","explanation":null})", false, true},
        {"level", R"("error")", true, false},
        {"spans", "[" + kSpan + "]", true, false},
        {"children", R"([{"message":"c","level":"help","spans":[],"children":[]}])", true, false},
        {"rendered", R"("error: m\n")", false, true}},
       "}", kMessage},
      {"error code", in_message + R"({"message":"m","level":"note","spans":[],"children":[],"code":)",
       {{"code", R"("E1")", true, false},
        {"explanation", R"("why")", false, true}},
       "}}", kMessage},
      {"span", in_spans,
       {{"file_name", R"("src/lib.rs")", true, false},
        {"byte_start", "0", true, false},
        {"byte_end", "5", true, false},
        {"line_start", "1", true, false},
        {"line_end", "1", true, false},
        {"column_start", "1", true, false},
        {"column_end", "6", true, false},
        {"is_primary", "true", true, false},
        {"text", R"([{"text":"let x","highlight_start":1,"highlight_end":6}])", true, false},
        {"label", R"("here")", false, true},
        {"suggested_replacement", R"("y")", false, true},
        {"suggestion_applicability", R"("MaybeIncorrect")", false, true},
        {"expansion", expansion, false, true}},
       "]}}", kMessage},
      {"span line", in_spans + span_head,
       {{"text", R"("let x")", true, false},
        {"highlight_start", "1", true, false},
        {"highlight_end", "6", true, false}},
       "]}]}}", kMessage},
      {"expansion", in_spans + span_head + R"(],"expansion":)",
       {{"span", kSpan, true, false},
        {"macro_decl_name", R"("m!")", true, false},
        {"def_site_span", kSpan, false, true}},
       "}]}}", kMessage},
      {"build script", "",
       {{"reason", R"("build-script-executed")", true, false},
        {"package_id", R"("p 0.1.0")", true, false},
        {"linked_libs", R"(["m"])", true, false},
        {"linked_paths", R"(["native=/x"])", true, false},
        {"cfgs", R"(["c"])", true, false},
        {"env", R"([["K","V"]])", true, false},
        {"out_dir", R"("/o")", false, false}},
       "", kScript},
      {"build finished", "",
       {{"reason", R"("build-finished")", true, false},
        {"success", "true", true, false}},
       "", kFinished},
  };
}

// Both ways of reading a line give `want`; a text line is the line itself.
void expect_kind(const std::string& line, MessageKind want, const std::string& what) {
  // Takes the same steps as the table test but prints the whole line on failure, since the lines
  // made from the key tables are short enough to read.
  BuildMessage m = parse_message_line(line);
  EXPECT_EQ(kind_of(m), want) << what << ": " << line;
  if (kind_of(m) == kText) {
    EXPECT_EQ(std::get<TextLineRecord>(m).text, line) << what;
  }
  std::string name;
  bool success = false;
  EXPECT_EQ(classify_message_line(line, name, success), want) << what << ": " << line;
}

// Derives the cases from the tables: one line with all keys, then for each key one line without
// it, one with null and one with the key repeated.
TEST(LineRule, EachRecordAsATableOfItsKeys) {
  for (const Record& r : records()) {
    // Captures `r` by reference and is used only within this round of the loop, so it does not
    // outlive the record it refers to.
    auto line = [&](const std::string& members) { return r.before + "{" + members + "}" + r.after; };
    // The full record must be accepted first. If it were not, the rejections expected below would
    // prove nothing about the single keys.
    expect_kind(line(members_of(r.keys)), r.kind, r.name);
    for (const Key& k : r.keys) {
      const std::string what = r.name + " " + k.name;
      // The second argument names the key to leave out. An absent optional key must keep the
      // line's kind, and an absent required key turns the whole line into text, even when the
      // record is nested deep inside it.
      expect_kind(line(members_of(r.keys, k.name)), k.required ? kText : r.kind, what + " absent");
      // The third argument names the key whose value becomes null. The expected kind depends on
      // `takes_null` alone, so an optional key such as "edition" still rejects null.
      expect_kind(line(members_of(r.keys, "", k.name)), k.takes_null ? r.kind : kText, what + " null");
      // Appends the key again with the same valid value, so the repetition is the only thing
      // wrong. This holds for listed keys; the first table shows that unlisted keys may repeat.
      expect_kind(line(members_of(r.keys) + ",\"" + k.name + "\":" + k.value), kText, what + " twice");
    }
  }
}

TEST(LineRule, FinishedKeepsItsFlag) {
  // The third row puts an object with false behind one with true and expects true: reading stops
  // at the end of the first object.
  for (const auto& [line, flag] : std::vector<std::pair<std::string, bool>>{
           {kFinishedLine, true},
           {R"({"success":false,"reason":"build-finished"})", false},
           {kFinishedLine + R"({"reason":"build-finished","success":false})", true}}) {
    BuildMessage m = parse_message_line(line);
    ASSERT_EQ(kind_of(m), kFinished) << line;
    EXPECT_EQ(std::get<BuildFinishedRecord>(m).success, flag) << line;
    std::string name;
    // Starts at the opposite of the expected value, so the check below passes only if the
    // classifier really writes the flag.
    bool success = !flag;
    EXPECT_EQ(classify_message_line(line, name, success), kFinished);
    EXPECT_EQ(success, flag) << line;
  }
}

TEST(LineRule, ArtifactRecord) {
  BuildMessage m = parse_message_line(kArtifactLine);
  // An ASSERT, not an EXPECT, because it leaves the test on failure; the std::get that follows
  // would throw on another kind.
  ASSERT_EQ(kind_of(m), kArtifact);
  const auto& a = std::get<ArtifactRecord>(m);
  EXPECT_EQ(a.package_id, "p 0.1.0");
  EXPECT_EQ(a.manifest_path, "/s/Cargo.toml");
  EXPECT_EQ(a.target.name, "my-crate");
  EXPECT_EQ(strings(a.target.kind), std::vector<std::string>{"lib"});
  EXPECT_EQ(strings(a.target.crate_types), (std::vector<std::string>{"cdylib", "rlib"}));
  EXPECT_EQ(a.target.src_path, "/s/lib.rs");
  EXPECT_EQ(a.target.edition, TargetEdition::k2021);
  EXPECT_EQ(a.profile.opt_level, "0");
  // Must come before the two lines that dereference the optional, which would be undefined if it
  // were empty.
  ASSERT_TRUE(a.profile.debuginfo.has_value());
  // A number and a named level are told apart by `kind`; `level` is checked here because the line
  // gives the integer 2.
  EXPECT_EQ(a.profile.debuginfo->kind, Debuginfo::Kind::kLevel);
  EXPECT_EQ(a.profile.debuginfo->level, 2u);
  EXPECT_TRUE(a.profile.debug_assertions);
  EXPECT_FALSE(a.profile.test);
  EXPECT_EQ(strings(a.features), std::vector<std::string>{"f"});
  EXPECT_EQ(strings(a.filenames), (std::vector<std::string>{"/t/libmy_crate.so", "/t/libmy_crate.rlib"}));
  // The line says null for this key, which reads the same as leaving it out: an empty optional.
  EXPECT_FALSE(a.executable.has_value());
  EXPECT_FALSE(a.fresh);

  // Starts with another name to show that the classifier replaces it and does not append to it.
  std::string name = "previous";
  bool success = true;
  EXPECT_EQ(classify_message_line(kArtifactLine, name, success), kArtifact);
  EXPECT_EQ(name, "my-crate");
  EXPECT_TRUE(success);  // untouched
}

TEST(LineRule, ListsOfAnyLengthKeepTheirOrder) {
  // The sizes cover the empty list, a single element and both sides of 8 and 16, where storage
  // that grows in steps could lose or reorder elements.
  for (size_t n : {0, 1, 7, 8, 9, 16, 17, 40}) {
    std::string json = "[";
    std::vector<std::string> want;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) json += ",";
      json += i % 3 == 0 ? "\"f\\u00e9" + std::to_string(i) + "\"" : "\"feature-" + std::to_string(i) + "\"";
      // The same character as two UTF-8 bytes. The literal ends before the index is added, because
      // a C++ \x escape would otherwise also take following hex digits.
      want.push_back(i % 3 == 0 ? "f\xc3\xa9" + std::to_string(i) : "feature-" + std::to_string(i));
    }
    json += "]";
    BuildMessage m = parse_message_line(with(kArtifactLine, R"("features":["f"])", R"("features":)" + json));
    ASSERT_EQ(kind_of(m), kArtifact) << json;
    EXPECT_EQ(strings(std::get<ArtifactRecord>(m).features), want) << json;
  }
}

TEST(LineRule, AbsentKeysTakeTheirDefaults) {
  // The target keeps only its required keys, so each of the others must come from a default.
  std::string line = with(with(kArtifactLine, kTarget, R"({"kind":["bin"],"name":"n","src_path":"/m.rs"})"),
                          R"("manifest_path":"/s/Cargo.toml",)", "");
  line = with(line, R"("debuginfo":2,)", "");
  BuildMessage m = parse_message_line(line);
  ASSERT_EQ(kind_of(m), kArtifact);
  const auto& a = std::get<ArtifactRecord>(m);
  EXPECT_EQ(a.manifest_path, "");
  EXPECT_TRUE(a.target.crate_types.empty());
  EXPECT_TRUE(a.target.required_features.empty());
  // A missing edition reads as 2015, not as the newest one, and the three flags checked next
  // default to true, not false.
  EXPECT_EQ(a.target.edition, TargetEdition::k2015);
  EXPECT_TRUE(a.target.doctest && a.target.test && a.target.doc);
  EXPECT_FALSE(a.profile.debuginfo.has_value());

  BuildMessage s = parse_message_line(with(kScriptLine, R"(,"out_dir":"/o")", ""));
  ASSERT_EQ(kind_of(s), kScript);
  // A missing "out_dir" gives an empty string and not an optional, so a reader of the record
  // cannot tell it from one given as empty.
  EXPECT_EQ(std::get<BuildScriptRecord>(s).out_dir, "");
}

TEST(LineRule, NamedDebuginfoLevels) {
  for (const auto& [text, kind] : std::vector<std::pair<std::string, Debuginfo::Kind>>{
           {R"("line-tables-only")", Debuginfo::Kind::kLineTablesOnly},
           {R"("line-directives-only")", Debuginfo::Kind::kLineDirectivesOnly},
           {R"("line-\u0074ables-only")", Debuginfo::Kind::kLineTablesOnly}}) {
    BuildMessage m = parse_message_line(with(kArtifactLine, R"("debuginfo":2)", R"("debuginfo":)" + text));
    ASSERT_EQ(kind_of(m), kArtifact) << text;
    EXPECT_EQ(std::get<ArtifactRecord>(m).profile.debuginfo->kind, kind);
  }
}

TEST(LineRule, NestedDiagnosticsAndSpans) {
  // The two spans of the expansion have different file names, so storing one in place of the other
  // would be noticed.
  const std::string expansion = R"("expansion":{"span":)" +
                                with(kSpan, R"("file_name":"src/lib.rs")", R"("file_name":"<macro>")") +
                                R"(,"macro_decl_name":"m!","def_site_span":)" + kSpan + "}";
  // The inner diagnostic gets the expansion and a message with escaped quotes and an escaped é, so
  // decoding is also tested one level down.
  std::string inner = with(with(kDiagnostic, R"("expansion":null)", expansion), R"("message":"unused")",
                           R"("message":"inner \"quoted\"\u00e9")");
  // Builds the new outer diagnostic first and then swaps it in for the whole old one. The outer
  // diagnostic keeps its own plain span and message.
  std::string line = with(kMessageLine, kDiagnostic,
                          with(kDiagnostic, R"("children":[])", "\"children\":[" + inner + "]"));
  BuildMessage m = parse_message_line(line);
  ASSERT_EQ(kind_of(m), kMessage);
  const auto& c = std::get<CompilerMessageRecord>(m);
  EXPECT_EQ(c.message.level, MessageLevel::kWarning);
  ASSERT_TRUE(c.message.code.has_value());
  EXPECT_EQ(c.message.code->code, "E0001");
  EXPECT_FALSE(c.message.code->explanation.has_value());
  EXPECT_EQ(c.message.rendered, "warning: unused\n");
  ASSERT_EQ(c.message.children.size(), 1u);
  const auto& child = c.message.children[0];
  EXPECT_EQ(child.message, "inner \"quoted\"\xc3\xa9");
  ASSERT_EQ(child.spans.size(), 1u);
  const auto& span = child.spans[0];
  EXPECT_EQ(span.byte_end, 5u);
  EXPECT_EQ(span.column_end, 6u);
  EXPECT_TRUE(span.is_primary);
  ASSERT_EQ(span.text.size(), 1u);
  EXPECT_EQ(span.text[0].text, "let x");
  EXPECT_EQ(span.text[0].highlight_end, 6u);
  // The expansion and its def-site span are held by pointer and may be null, so each is asserted
  // before it is followed.
  ASSERT_NE(span.expansion, nullptr);
  EXPECT_EQ(span.expansion->span.file_name, "<macro>");
  EXPECT_EQ(span.expansion->macro_decl_name, "m!");
  ASSERT_NE(span.expansion->def_site_span, nullptr);
  EXPECT_EQ(span.expansion->def_site_span->file_name, "src/lib.rs");
}

TEST(LineRule, BuildScriptRecord) {
  BuildMessage m = parse_message_line(kScriptLine);
  ASSERT_EQ(kind_of(m), kScript);
  const auto& b = std::get<BuildScriptRecord>(m);
  EXPECT_EQ(strings(b.linked_libs), std::vector<std::string>{"m"});
  EXPECT_EQ(strings(b.linked_paths), std::vector<std::string>{"native=/x"});
  EXPECT_EQ(strings(b.cfgs), std::vector<std::string>{"c"});
  // Guards the index on the next line; with an empty list, b.env[0] would be out of range.
  ASSERT_EQ(b.env.size(), 1u);
  EXPECT_EQ(owned(b.env[0]), (std::pair<std::string, std::string>{"K", "V"}));
  EXPECT_EQ(b.out_dir, "/o");
}

TEST(LineRule, TextLineKeepsInputByteForByte) {
  // A rejected line keeps its leading blanks and its line ending. The last input needs the
  // explicit length 3, since a string made from the literal alone would stop at the zero byte
  // after "a".
  for (const std::string& line : {std::string(" \t{\"reason\":\"nope\"}\r\n"), std::string("\r"),
                                  std::string("plain text\xc3\xa9\r"), std::string("a\0b", 3)}) {
    BuildMessage m = parse_message_line(line);
    ASSERT_EQ(kind_of(m), kText);
    EXPECT_EQ(std::get<TextLineRecord>(m).text, line);
  }
}

TEST(LineRule, ClassifyCapturesEscapedTargetName) {
  std::string line = with(kArtifactLine, R"("name":"my-crate")", R"("name":"my\u002dcr\u00e4te")");
  std::string name;
  bool success = false;
  EXPECT_EQ(classify_message_line(line, name, success), kArtifact);
  EXPECT_EQ(name, "my-cr\xc3\xa4te");
  // A compiler message's target is not the artifact's: the name is left alone.
  name = "kept";
  EXPECT_EQ(classify_message_line(kMessageLine, name, success), kMessage);
  EXPECT_EQ(name, "kept");
  // Nor is a line that fails after its target was read.
  EXPECT_EQ(classify_message_line(with(kArtifactLine, R"("fresh":false)", R"("fresh":0)"), name, success), kText);
  EXPECT_EQ(name, "kept");
}

// A message's records live in its own memory: not in the line they were
// read from, and not at an address that moves with the message.
TEST(LineRule, RecordsOwnedByTheMessageOutliveTheLineAndMoves) {
  // No space is reserved, so the vector reallocates as it grows and messages already stored are
  // moved to new addresses.
  std::vector<BuildMessage> messages;
  for (int i = 0; i < 20; ++i) {
    std::string line = i % 2 == 0 ? kArtifactLine : kScriptLine;
    messages.push_back(parse_message_line(line));
    // Overwrites the characters in place, as the length is unchanged. A record still pointing into
    // the line would then read x's instead of its value.
    line.assign(line.size(), 'x');  // the read buffer is reused for the next line
  }
  // Reads back only after all 20 lines have been overwritten and destroyed, so an early message is
  // checked after many later ones have been parsed.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i % 2 == 0) {
      const auto& a = std::get<ArtifactRecord>(messages[i]);
      EXPECT_EQ(a.target.name, "my-crate");
      EXPECT_EQ(strings(a.filenames), (std::vector<std::string>{"/t/libmy_crate.so", "/t/libmy_crate.rlib"}));
    } else {
      const auto& b = std::get<BuildScriptRecord>(messages[i]);
      EXPECT_EQ(owned(b.env[0]), (std::pair<std::string, std::string>{"K", "V"}));
      EXPECT_EQ(b.out_dir, "/o");
    }
  }
  // Moves one message out and then destroys the vector with the rest, which shows that the records
  // follow the moved message and need nothing from its old place.
  BuildMessage moved = std::move(messages[0]);
  messages.clear();
  EXPECT_EQ(std::get<ArtifactRecord>(moved).package_id, "p 0.1.0");
}

// Records that take more room than the line's first block (many small
// children, each one a record larger than its text) spill into more blocks
// and read back whole; a failure after that still gives the line unchanged.
TEST(LineRule, MessagesLargerThanTheirFirstBlock) {
  const std::string child = R"({"message":"m","level":"note","spans":[],"children":[]})";
  std::string children;
  // The comma goes in front of each child but the first, which avoids a trailing comma that would
  // make the whole line a text line.
  for (int i = 0; i < 400; ++i) children += (i > 0 ? "," : "") + child;
  const std::string line = with(kMessageLine, R"("children":[])", "\"children\":[" + children + "]");
  BuildMessage m = parse_message_line(line);
  ASSERT_EQ(kind_of(m), kMessage);
  // Confirms that the message really spilled into a further block. If the first block grew enough
  // to hold everything, this fails, and the number of children has to be raised.
  EXPECT_GT(m.memory().blocks(), 1u);
  const auto& d = std::get<CompilerMessageRecord>(m).message;
  ASSERT_EQ(d.children.size(), 400u);
  for (const DiagnosticRecord& c : d.children) {
    EXPECT_EQ(c.message, "m");
    EXPECT_EQ(c.level, MessageLevel::kNote);
  }
  // The span stands before the children in the line, so this checks that records read early are
  // still intact after more blocks were added.
  EXPECT_EQ(d.spans[0].text[0].text, "let x");

  // "rendered" comes after the children, so the wrong type is met once the 400 children are in the
  // text behind it. Only the outer diagnostic has this key, so the replacement cannot land in a
  // child.
  const std::string broken = with(line, R"("rendered":"warning: unused\n")", R"("rendered":7)");
  BuildMessage t = parse_message_line(broken);
  ASSERT_EQ(kind_of(t), kText);
  // Compares with the whole broken line: nothing from the records read before the failure may show
  // up in the result.
  EXPECT_EQ(std::get<TextLineRecord>(t).text, broken);
}

}  // namespace
}  // namespace velmoor
