// The quiet search's scan: which lines it rules out for a crate, and that it
// never rules out a line that the line rule makes that crate's artifact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "messages/artifact_scan.h"
#include "messages/messages.h"

namespace velmoor {
namespace {

// Puts a target name in the form in which the scan takes its wanted crate: "my-crate" becomes
// "my_crate". Case is left alone.
std::string underscored(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// What the scan may never get wrong: a line that is the crate's artifact.
bool is_artifact_of(std::string_view line, std::string_view wanted) {
  // The full parse serves as the judge of the scan. Its result is held in a variable because the
  // record pointer points into it. A line that does not parse as an artifact gives false, and so
  // does one whose target is another crate.
  BuildMessage message = parse_message_line(line);
  const auto* artifact = std::get_if<ArtifactRecord>(&message);
  return artifact != nullptr && underscored(artifact->target.name) == wanted;
}

// These pieces hold members without the braces around them or the commas between them; artifact()
// adds those. Several cases search for exact text inside them, so a change of spelling or order
// here can leave such a case without its match.
constexpr std::string_view kPackage = R"("package_id":"p 0.1.0","manifest_path":"/w/Cargo.toml")";
constexpr std::string_view kTargetHead = R"("kind":["lib"],"crate_types":["lib"])";
constexpr std::string_view kTargetTail =
    R"("src_path":"/w/src/lib.rs","edition":"2021","doc":true,"doctest":true,"test":true)";
constexpr std::string_view kProfile =
    R"("profile":{"opt_level":"0","debuginfo":2,"debug_assertions":true,"overflow_checks":true,"test":false})";
constexpr std::string_view kRest = R"("features":[],"filenames":["/w/libx.rlib"],"executable":null,"fresh":false)";

// An artifact in cargo's shape whose target name is `name`, written as JSON
// (quotes and escapes included).
std::string artifact(std::string_view name, std::string_view reason = R"("compiler-artifact")") {
  // The name goes in as it is given, so a case can pass an escape, a number or null. The reason
  // comes first, and the target has its kind and crate types ahead of the name, so the scan must
  // step over those to reach it.
  return "{\"reason\":" + std::string(reason) + "," + std::string(kPackage) + ",\"target\":{" +
         std::string(kTargetHead) + ",\"name\":" + std::string(name) + "," + std::string(kTargetTail) +
         "}," + std::string(kProfile) + "," + std::string(kRest) + "}";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is replaced. A missing match fails the test, since the case would
  // otherwise check an unchanged line and seem to pass.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // string::replace throws when given npos, so the text is returned as it was and the rest of the
  // cases still run.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One line and the verdict wanted for it. True means the scan can tell that the line is not the
// crate's artifact; false means that it must be left to the full parse, not that it is the
// artifact.
struct Case {
  const char* what;
  std::string line;
  bool ruled_out;  // for the crate my_crate
};

// Each case also checks the one rule that must hold whatever the verdict.
void check(const Case& c) {
  // Added to each failure below, so the table loops need no messages of their own.
  SCOPED_TRACE(std::string(c.what) + ": " + c.line);
  const bool verdict = cannot_be_artifact_of(c.line, "my_crate");
  EXPECT_EQ(verdict, c.ruled_out);
  // The rule goes one way only. Keeping a line that turns out to be something else costs just a
  // parse, while ruling out the crate's own artifact would lose it. This also catches a row whose
  // expected verdict is itself wrong.
  if (is_artifact_of(c.line, "my_crate")) {
    EXPECT_FALSE(verdict) << "ruled out the crate's own artifact";
  }
}

TEST(ArtifactScan, TargetNamesAsTheLineRuleReadsThem) {
  const Case cases[] = {
      {"another crate", artifact(R"("other")"), true},
      {"the crate", artifact(R"("my_crate")"), false},
      {"hyphens read as underscores", artifact(R"("my-crate")"), false},
      {"case counts", artifact(R"("My_crate")"), true},
      {"a longer name", artifact(R"("my_crate_")"), true},
      {"a shorter name", artifact(R"("my_crat")"), true},
      {"an escaped hyphen", artifact(R"("my\u002dcrate")"), false},
      {"an escaped underscore", artifact(R"("my\u005fcrate")"), false},
      {"an escaped letter", artifact(R"("m\u0079_crate")"), false},
      {"an escape that makes it longer", artifact(R"("my_cr\u0061te_")"), true},
      {"an escaped quote", artifact(R"("my_crate\"")"), true},
      {"an escaped backslash", artifact(R"("my_crate\\")"), true},
      {"an empty name", artifact(R"("")"), true},
      {"a name that is not a string", artifact("5"), false},
      {"a name that is null", artifact("null"), false},
  };
  for (const Case& c : cases) check(c);
}

TEST(ArtifactScan, ReasonsAsTheLineRuleReadsThem) {
  // With a reason other than the artifact one the line is ruled out even when the target is the
  // crate. A reason that is not a string decides nothing, and the line is kept. Where two reasons
  // stand before the name, the second one counts as well.
  const Case cases[] = {
      {"a compiler message of the crate", artifact(R"("my_crate")", R"("compiler-message")"), true},
      {"build finished", artifact(R"("my_crate")", R"("build-finished")"), true},
      {"an unknown reason", artifact(R"("my_crate")", R"("Compiler-Artifact")"), true},
      {"an escaped reason that reads as the artifact one",
       artifact(R"("my_crate")", R"("compiler\u002dartifact")"), false},
      {"the same for another crate", artifact(R"("other")", R"("compiler\u002dartifact")"), true},
      {"an escaped reason that reads as another",
       artifact(R"("my_crate")", R"("compiler\u002dmessage")"), true},
      {"a reason that is not a string", artifact(R"("my_crate")", "7"), false},
      {"a second reason that differs",
       replaced(artifact(R"("my_crate")"), R"("reason":"compiler-artifact",)",
                R"("reason":"compiler-artifact","reason":"compiler-message",)"),
       true},
  };
  for (const Case& c : cases) check(c);
}

// The keys that lead to the name count only where the line rule reads them:
// once decoded, at the top level and in the first target.
TEST(ArtifactScan, KeysAsTheLineRuleReadsThem) {
  // Two lines that differ only in the target name. Each case edits one of them, so the verdict
  // shows whether the edit changed which name is read.
  const std::string mine = artifact(R"("my_crate")");
  const std::string other = artifact(R"("other")");
  // The first target and the first name in it decide, so putting "other" ahead of the crate's name
  // turns the verdict to true. A target or name inside another object must not be taken for the
  // real one. Where no name is found, as with no target or one that is a list, the line is kept.
  const Case cases[] = {
      {"an escaped target key", replaced(other, R"("target":)", R"("t\u0061rget":)"), true},
      {"the same for the crate", replaced(mine, R"("target":)", R"("t\u0061rget":)"), false},
      {"an escaped name key", replaced(other, R"("name":)", R"("n\u0061me":)"), true},
      {"the same for the crate", replaced(mine, R"("name":)", R"("n\u0061me":)"), false},
      {"a key that only starts like the name key", replaced(other, R"("name":)", R"("names":"my_crate","name":)"), true},
      {"a name in the profile, before the target",
       replaced(mine, R"("target":)", R"("profile2":{"name":"other"},"target":)"), false},
      {"the crate's name in another object before the target",
       replaced(other, R"("target":)", R"("x":{"target":{"name":"my_crate"}},"target":)"), true},
      {"another crate's name there, the crate's in the target",
       replaced(mine, R"("target":)", R"("x":{"target":{"name":"other"}},"target":)"), false},
      {"a name nested in the target before its own",
       replaced(mine, R"("kind":["lib"])", R"("kind":["lib"],"x":{"name":"other"})"), false},
      {"two targets, another crate's first",
       replaced(mine, R"("target":)", R"("target":{"name":"other"},"target":)"), true},
      {"two targets, the crate's first",
       replaced(other, R"("target":)", R"("target":{"name":"my_crate"},"target":)"), false},
      {"two names, another crate's first", replaced(mine, R"("name":)", R"("name":"other","name":)"), true},
      {"two names, the crate's first", replaced(other, R"("name":)", R"("name":"my_crate","name":)"), false},
      {"a target that is no object", replaced(other, R"("target":{)", R"("target":["my_crate"],"t":{)"), false},
      {"a target without a name", replaced(other, R"("name":"other",)", ""), false},
      {"no target at all", replaced(other, R"("target":{)", R"("tarjet":{)"), false},
  };
  for (const Case& c : cases) check(c);
}

// Spacing, member order and escapes before the name take the line off
// cargo's own shape, to the reader; the verdict stays.
TEST(ArtifactScan, ShapesOtherThanCargosGiveTheSameVerdicts) {
  using Reshape = std::function<std::string(const std::string&)>;
  // Each reshape takes a line in cargo's spelling and returns the same members spelled or ordered
  // differently, so the name it carries does not change.
  const std::pair<const char*, Reshape> reshapes[] = {
      {"leading whitespace", [](const std::string& l) { return " \t" + l; }},
      {"spaces around the punctuation",
       [](const std::string& l) {
         // Works from the inside out: first the reason at the start, then the target's opening,
         // then the name. Each step relies on the earlier ones leaving its own text alone.
         return replaced(replaced(replaced(l, R"({"reason":)", R"({ "reason" : )"), R"("target":{)",
                                  "\"target\"\t:\r\n{ "),
                         R"(,"name":)", R"( , "name" : )");
       }},
      {"the reason last",
       [](const std::string& l) {
         // Cuts the reason with its comma from the front, then drops the closing brace, so that
         // the reason can be added as the last member and the object closed again.
         const std::string rest = replaced(l, R"("reason":"compiler-artifact",)", "");
         return rest.substr(0, rest.size() - 1) + R"(,"reason":"compiler-artifact"})";
       }},
      {"an escape before the name",
       [](const std::string& l) { return replaced(l, R"("p 0.1.0")", R"("p\u00200.1.0")"); }},
      {"a number before the name",
       [](const std::string& l) { return replaced(l, R"(["lib"],"name")", R"(["lib"],"n":12,"name")"); }},
      {"a line feed and carriage return after the object", [](const std::string& l) { return l + "\r\n"; }},
  };
  // Both lines go through each reshape, since a scan that simply kept whatever it did not
  // recognise would pass with the crate's own line alone.
  for (bool mine : {false, true}) {
    const std::string base = artifact(mine ? R"("my_crate")" : R"("other")");
    for (const auto& [what, reshape] : reshapes) check({what, reshape(base), !mine});
  }
}

// After the name the scan reads nothing: what follows may be anything, and
// the line is then no message at all.
TEST(ArtifactScan, WhatFollowsTheNameIsNotRead) {
  const std::string other = artifact(R"("other")");
  // The 7 is the length of "other" with its two quotes, so the head ends right behind the name's
  // closing quote.
  const std::string head = other.substr(0, other.find(R"("other")") + 7);
  // The verdict is settled at the closing quote of the name. These lines do not parse as messages,
  // so only the expected verdict applies to them, and a head that names the crate is still kept.
  const Case cases[] = {
      {"the line ends after the name", head, true},
      {"junk after the name", head + ",,}}]", true},
      {"bytes that are not UTF-8 after the name", head + ",\"src_path\":\"\xff\xfe\"}}", true},
      {"a control byte after the name", head + ",\"src_path\":\"a\tb\"}}", true},
      {"the crate's name, then the line ends", replaced(head, R"("other")", R"("my_crate")"), false},
      // The last bytes of a line are looked at one by one.
      {"the crate's name escaped, then the line ends", replaced(head, R"("other")", R"("my\u005fcrate")"), false},
      {"another's name escaped, then the line ends", replaced(head, R"("other")", R"("my\u005fcrat")"), true},
  };
  for (const Case& c : cases) check(c);
}

TEST(ArtifactScan, LinesThatAreNoObjectAreLeftToTheLineRule) {
  // Without an object holding a reason and a target name there is nothing to judge by, so these
  // are all kept, even the list that mentions another crate.
  const Case cases[] = {
      {"empty", "", false},
      {"prose", "   Compiling my_crate v0.1.0", false},
      {"an array", R"(["compiler-artifact",{"name":"other"}])", false},
      {"an object that ends at once", "{}", false},
      {"an unfinished object", R"({"reason":)", false},
  };
  for (const Case& c : cases) check(c);
}

TEST(ArtifactScan, NamesDifferOnlyInHyphensAndUnderscores) {
  // The first of each pair is the wanted name, the second the one found in a line.
  const std::pair<std::string_view, std::string_view> same[] = {
      {"my_crate", "my-crate"}, {"my_crate", "my_crate"}, {"__", "-_"}, {"", ""}};
  for (const auto& [wanted, name] : same) EXPECT_TRUE(same_crate_name(wanted, name)) << name;
  // The arguments are not interchangeable. Only hyphens in the found name are read as underscores,
  // so a wanted name that still has a hyphen does not even match itself; callers must convert it
  // first.
  const std::pair<std::string_view, std::string_view> different[] = {
      {"my_crate", "my_Crate"}, {"my_crate", "my_crate "}, {"my-crate", "my-crate"}, {"a", ""}};
  for (const auto& [wanted, name] : different) EXPECT_FALSE(same_crate_name(wanted, name)) << name;
}

// Over every line of the real captures, as cargo wrote it and off its shape
// (leading whitespace sends it to the reader): each artifact is ruled out
// for any other crate and kept for its own, and every line whose reason is
// another is ruled out.
TEST(ArtifactScan, RealCaptures) {
  size_t artifacts = 0, others = 0;
  // Each file directly inside these directories is read, whatever its extension, and
  // subdirectories are not entered.
  for (const char* dir : {"/tests/fixtures/messages", "/tests/fixtures/streams", "/tests/fixtures/cli"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMOOR_SOURCE_DIR) + dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // Parsed once from the line as it was captured; the record then says what to expect of
        // both spellings.
        BuildMessage message = parse_message_line(line);
        for (const std::string& spelled : {line, "  " + line}) {
          SCOPED_TRACE(spelled);
          if (const auto* artifact = std::get_if<ArtifactRecord>(&message)) {
            ++artifacts;
            const std::string own = underscored(artifact->target.name);
            EXPECT_FALSE(cannot_be_artifact_of(spelled, own));
            // A wanted name that merely begins with the line's own name must not match, so a
            // comparison that stopped at the shorter length would show up here.
            EXPECT_TRUE(cannot_be_artifact_of(spelled, own + "_x"));
            EXPECT_TRUE(cannot_be_artifact_of(spelled, "absent"));
          } else if (kind_of(message) != MessageKind::kTextLine) {
            ++others;
            EXPECT_TRUE(cannot_be_artifact_of(spelled, "absent"));
          }
        }
      }
    }
  }
  // Each line counts twice, once per spelling, so this asks for at least 51 artifact lines.
  // Without these floors, empty fixture directories would let the test pass with nothing checked.
  EXPECT_GT(artifacts, 100u);
  EXPECT_GT(others, 100u);
}

}  // namespace
}  // namespace velmoor
