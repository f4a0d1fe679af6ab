// The quiet search passes over most lines unread; it must still find what
// the full classification of every line finds: the same artifact, or none.
// Over real captures, captures mutated where the scan looks, captures
// mutated at random, and streams made to mislead it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "search_oracle_test_support.h"
#include "stream_test_support.h"

namespace velmoor {
namespace {

using testing::artifact_found_by_quiet_search;
using testing::first_artifact_by_full_classification;

// One recorded stream: the file name, used to label failures, and its lines without their line
// feeds.
struct Capture {
  std::string name;
  std::vector<std::string> lines;
};

std::vector<Capture> real_captures() {
  std::vector<Capture> captures;
  for (const char* dir : {"/tests/fixtures/messages", "/tests/fixtures/streams", "/tests/fixtures/cli"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMOOR_SOURCE_DIR) + dir)) {
      // Files with other extensions in these folders are not streams and are passed over.
      const std::string ext = entry.path().extension();
      if (ext != ".jsonl" && ext != ".txt") continue;
      Capture capture{entry.path().filename(), {}};
      std::ifstream in(entry.path());
      // getline drops the line feed but keeps a carriage return, and it also yields a last line
      // that has no line feed.
      for (std::string line; std::getline(in, line);) capture.lines.push_back(line);
      captures.push_back(std::move(capture));
    }
  }
  // A wrong source directory or emptied folders would otherwise let the comparisons pass on
  // nothing. ASSERT cannot stand here because the function returns a value.
  EXPECT_GE(captures.size(), 10u);
  return captures;
}

// The last line gets a line feed too, whether or not the file had one.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Every target name the lines mention (artifacts and compiler messages),
// each also with its hyphens and underscores swapped, and one that none has.
std::set<std::string> crate_names(const std::vector<std::string>& lines) {
  // The absent name makes both searches run to the end of the content and agree on finding
  // nothing.
  std::set<std::string> names{"absent-crate"};
  for (const std::string& line : lines) {
    BuildMessage message = parse_message_line(line);
    // The view points into memory of the message, so the name is copied into strings before the
    // message goes away at the end of the round.
    std::string_view name;
    if (const auto* a = std::get_if<ArtifactRecord>(&message)) name = a->target.name;
    if (const auto* m = std::get_if<CompilerMessageRecord>(&message)) name = m->target.name;
    if (name.empty()) continue;
    std::string swapped(name);
    // Both directions in one pass: my-crate_x becomes my_crate-x.
    for (char& c : swapped) c = c == '-' ? '_' : c == '_' ? '-' : c;
    names.insert(std::string(name));
    names.insert(swapped);
  }
  return names;
}

// The two searches over `content` for every name; returns how many found
// something, so that a test can tell that it compared more than nothing.
size_t compare(const std::string& content, const std::set<std::string>& names, const std::string& what) {
  size_t found = 0;
  for (const std::string& crate : names) {
    // The full classification is the reference. Both sides are optional text, so two empty results
    // compare equal, and the count below rests on the reference rather than on the search under
    // test.
    const auto expected = first_artifact_by_full_classification(content, crate);
    EXPECT_EQ(artifact_found_by_quiet_search(content, crate), expected) << what << ", crate " << crate;
    if (expected) ++found;
  }
  return found;
}

TEST(QuietSearch, FindsWhatTheFullClassificationFindsInRealCaptures) {
  size_t found = 0;
  for (const Capture& capture : real_captures()) {
    found += compare(joined(capture.lines), crate_names(capture.lines), capture.name);
  }
  // Guards against captures whose lines no longer yield artifacts, where both searches would agree
  // on nothing.
  EXPECT_GT(found, 60u);
}

// The verbose search still classifies every line: it must agree as well.
TEST(QuietSearch, AgreesWithTheVerboseSearchOnRealCaptures) {
  for (const Capture& capture : real_captures()) {
    testing::TempFile file(joined(capture.lines));
    for (const std::string& crate : crate_names(capture.lines)) {
      // Both streams are opened anew for each crate, since a search consumes its stream and a
      // second one would start where the first stopped.
      auto quiet = testing::open_stream(file.path(), false);
      auto verbose = testing::open_stream(file.path(), true);
      ASSERT_TRUE(quiet && verbose);
      std::optional<std::string> loud;
      {
        // The inner block ends the capture right after the verbose search, before the results are
        // compared.
        testing::StderrCapture discarded;
        loud = testing::describe_found(find_artifact(*verbose, crate));
      }
      EXPECT_EQ(testing::describe_found(find_artifact(*quiet, crate)), loud) << capture.name << " " << crate;
    }
  }
}

// Text without the pattern comes back unchanged, so a mutation that does not fit a line leaves
// that line as it was.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Takes the reason out of its place, cuts the closing brace and appends the reason with a new one:
// {"reason":"compiler-artifact","a":1} becomes {"a":1,"reason":"compiler-artifact"}. The line must
// end with its brace, since the last byte is dropped unseen.
std::string reason_last(const std::string& line) {
  const std::string rest = replace_first(line, R"("reason":"compiler-artifact",)", "");
  return rest.substr(0, rest.size() - 1) + R"(,"reason":"compiler-artifact"})";
}

// Where the target's name stands in a line in cargo's shape: the offset of
// its first byte and its length, or npos.
std::pair<size_t, size_t> name_in(const std::string& line) {
  const size_t target = line.find(R"("target":{)");
  if (target == std::string::npos) return {std::string::npos, 0};
  const size_t key = line.find(R"("name":")", target);
  if (key == std::string::npos) return {std::string::npos, 0};
  // The 8 is the length of the text "name":" with its three quotes and colon, so start is the
  // first byte of the name itself. The name is taken to end at the next quote, so it must not
  // contain an escaped one.
  const size_t start = key + 8;
  return {start, line.find('"', start) - start};
}

// Changes made exactly where the scan looks, each to a line in cargo's
// shape (an artifact of the captures or a compiler message).
using Mutation = std::function<std::string(const std::string&)>;
// Pairs a label for failure messages with a change to one line. Some changes keep the meaning and
// alter only the spelling, others make the line invalid or turn it into another record; the
// expected result is never written down here but comes from the full classification.
std::vector<std::pair<std::string, Mutation>> mutations() {
  // Lifts a change of the name to a change of the whole line; lines without a target name pass
  // through untouched. The change is captured by value because the returned function outlives this
  // call.
  auto on_name = [](std::function<std::string(std::string_view)> change) {
    return [change](const std::string& line) {
      auto [at, length] = name_in(line);
      if (at == std::string::npos) return line;
      return line.substr(0, at) + change(std::string_view(line).substr(at, length)) + line.substr(at + length);
    };
  };
  return {
      {"first letter of the name escaped", on_name([](std::string_view n) {
         if (n.empty()) return std::string(n);
         const auto first = static_cast<unsigned char>(n[0]);
         return "\\u00" + std::string(1, "0123456789abcdef"[first >> 4]) +
                std::string(1, "0123456789abcdef"[first & 15]) + std::string(n.substr(1));
       })},
      {"hyphens and underscores of the name swapped", on_name([](std::string_view n) {
         std::string s(n);
         for (char& c : s) c = c == '-' ? '_' : c == '_' ? '-' : c;
         return s;
       })},
      {"name escaped as a solidus pair", on_name([](std::string_view n) { return "\\/" + std::string(n); })},
      {"name lengthened", on_name([](std::string_view n) { return std::string(n) + "_"; })},
      {"target key escaped", [](const std::string& l) { return replace_first(l, R"("target":{)", R"("tar\u0067et":{)"); }},
      {"name key escaped", [](const std::string& l) {
         return replace_first(l, R"(],"name":")", R"(],"\u006eame":")");
       }},
      {"reason escaped", [](const std::string& l) {
         return replace_first(l, R"({"reason":"compiler-)", R"({"reason":"compiler\u002d)");
       }},
      {"reason swapped for another", [](const std::string& l) {
         // The temporary value keeps the first replacement from being turned back by the second.
         // Artifacts become messages and messages become artifacts.
         std::string out = replace_first(l, R"("compiler-artifact")", R"("compiler-tmp")");
         out = replace_first(out, R"("compiler-message")", R"("compiler-artifact")");
         return replace_first(out, R"("compiler-tmp")", R"("compiler-message")");
       }},
      {"reason moved last", [](const std::string& l) {
         // The check protects reason_last, which would otherwise add an artifact reason to a line
         // of another kind or cut off a byte that is no brace.
         return l.starts_with(R"({"reason":"compiler-artifact",)") && l.ends_with("}") ? reason_last(l) : l;
       }},
      {"spaced", [](const std::string& l) {
         return replace_first(replace_first(l, R"({"reason":)", R"({ "reason" : )"), R"("target":{)", R"("target" : { )");
       }},
      {"a second target first, named x", [](const std::string& l) {
         return replace_first(l, R"("target":{)", R"("target":{"name":"x"},"target":{)");
       }},
      {"a second target after, named x", [](const std::string& l) {
         // The repeated key comes after the real name, so a reader that stops at the name does not
         // see it.
         return replace_first(l, R"("profile":)", R"("target":{"name":"x"},"profile":)");
       }},
      {"a second name first", [](const std::string& l) {
         return replace_first(l, R"(],"name":")", R"(],"name":"x","name":")");
       }},
      {"a second name after", on_name([](std::string_view n) { return std::string(n) + R"(","name":"x)"; })},
      {"a name in another object before the target", [](const std::string& l) {
         // Both a name and a target sit one level too deep here; neither belongs to the record
         // itself.
         return replace_first(l, R"("target":{)", R"("other":{"name":"x","target":{"name":"y"}},"target":{)");
       }},
      {"cut after the name", [](const std::string& l) {
         auto [at, length] = name_in(l);
         // The extra 1 keeps the closing quote, so the name is complete but the object around it
         // never ends.
         return at == std::string::npos ? l : l.substr(0, at + length + 1);
       }},
      {"cut before the end", [](const std::string& l) { return l.substr(0, l.size() - 1); }},
      {"not UTF-8 after the name", [](const std::string& l) {
         // The byte 0xc3 opens a two-byte sequence, and 0x28 cannot continue it.
         return replace_first(l, R"("src_path":")", "\"src_path\":\"\xc3\x28");
       }},
      {"not UTF-8 before the name", [](const std::string& l) {
         // These three bytes would encode a surrogate, which UTF-8 does not allow.
         return replace_first(l, R"("package_id":")", "\"package_id\":\"\xed\xa0\x80");
       }},
      {"a control byte after the name", [](const std::string& l) {
         // JSON does not allow a raw control byte inside a string, although the line is still
         // valid UTF-8.
         return replace_first(l, R"("src_path":")", "\"src_path\":\"\x01");
       }},
      {"carriage return at the end", [](const std::string& l) { return l + "\r"; }},
      {"a required key after the name dropped", [](const std::string& l) {
         // The line stays well-formed JSON, so the loss shows only when the keys are checked.
         return replace_first(l, R"("fresh":)", R"("frsh":)");
       }},
  };
}

// Each mutation on every line of every capture, the stream searched with
// the mutated line alone and again with the original after it.
TEST(QuietSearch, FindsWhatTheFullClassificationFindsInMutatedCaptures) {
  size_t found = 0;
  for (const Capture& capture : real_captures()) {
    // The names come from the untouched lines, so a crate is still looked for when the mutation
    // hides or changes its name.
    const std::set<std::string> names = crate_names(capture.lines);
    for (const auto& [what, mutate] : mutations()) {
      // Alone shows what the changed line itself yields; with the original behind it, a search
      // that wrongly accepts or skips the changed line ends on a different artifact when the two
      // describe different fields.
      std::vector<std::string> alone, before_original;
      for (const std::string& line : capture.lines) {
        alone.push_back(mutate(line));
        before_original.push_back(mutate(line));
        before_original.push_back(line);
      }
      found += compare(joined(alone), names, capture.name + ", " + what);
      found += compare(joined(before_original), names, capture.name + ", " + what + ", then the original");
    }
  }
  EXPECT_GT(found, 1000u);
}

// Small deterministic generator (splitmix64), so that every run sees the
// same streams.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state advances by a fixed odd step, and the unsigned overflow here and in the products
    // is well defined.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result is below n, except that n of 0 gives 0 instead of dividing by zero.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

// Byte edits at random places of the captures' first few hundred bytes of
// each line (where the scan reads), with the bytes JSON is made of.
TEST(QuietSearch, FindsWhatTheFullClassificationFindsInRandomlyMutatedCaptures) {
  const std::vector<Capture> captures = real_captures();
  // The set has no line feed, so an edit cannot split a line in two. The bytes 0xc3 and 0xa9 form
  // a valid character only side by side, and 0xff is never valid in UTF-8.
  constexpr std::string_view kBytes = "\"\\{}[],: -_u0123456789abcdefnrt/\x01\x7f\xc3\xa9\xff";
  Random random(20240611);
  size_t found = 0;
  for (int round = 0; round < 600; ++round) {
    const Capture& capture = captures[random.below(captures.size())];
    std::vector<std::string> lines = capture.lines;
    for (std::string& line : lines) {
      // About one line in three is edited, so most rounds keep intact lines that can still be
      // found.
      if (line.empty() || random.below(3) != 0) continue;
      for (size_t edits = 1 + random.below(3); edits > 0; --edits) {
        // The offset lies inside the line, which the assignment and the erase below rely on.
        const size_t at = random.below(std::min<size_t>(line.size(), 400));
        const char byte = kBytes[random.below(kBytes.size())];
        switch (random.below(4)) {
          case 0: line[at] = byte; break;
          case 1: line.insert(line.begin() + static_cast<ptrdiff_t>(at), byte); break;
          case 2: line.erase(at, 1 + random.below(4)); break;
          // substr makes its own copy before the insertion shifts the text. Its length is 0 to 11,
          // so this edit may change nothing.
          case 3: line.insert(at, line.substr(random.below(line.size()), random.below(12))); break;
        }
        // An erase can empty the line, and a further edit would then index into nothing. This
        // break leaves the edit loop, since the switch has already ended.
        if (line.empty()) break;
      }
    }
    found += compare(joined(lines), crate_names(capture.lines), capture.name + " round " + std::to_string(round));
  }
  EXPECT_GT(found, 1000u);
}

// Streams made to mislead a search that looks at names only, each with the
// package of the artifact it must find.
TEST(QuietSearch, StreamsMadeToMisleadIt) {
  using testing::artifact_line;
  const std::string valid = artifact_line("my_crate", "valid");
  // Everything up to the source path: the crate's name is already there, but the object is never
  // closed.
  const std::string head = valid.substr(0, valid.find(R"("src_path")"));
  struct Case {
    const char* what;
    std::string content;
    // The package tells apart lines that name the same crate; an empty value means that no line
    // may match.
    std::optional<std::string_view> package;
  };
  // Lines that are cut, malformed or repeat a key must be passed over in favour of the valid one,
  // while an odd spelling of a proper artifact must win as the first match. In the spaced case,
  // substr(30) removes the opening brace and the reason with its comma, 1 + 8 + 1 + 19 + 1 bytes,
  // which the spaced text replaces.
  const Case cases[] = {
      {"the crate's name in a line cut after it", head + "\n" + valid + "\n", "valid"},
      {"the crate's name in a line that is not JSON after it", head + "}}}}\n" + valid + "\n", "valid"},
      {"the crate's name in a line that is not UTF-8",
       replace_first(artifact_line("my_crate", "broken"), "/w/src", "/w/\xff") + "\n" + valid + "\n", "valid"},
      {"the crate's name in a line with two targets",
       replace_first(artifact_line("my_crate", "twice"), R"("target":{)", R"("target":{"name":"my_crate"},"target":{)") +
           "\n" + valid + "\n",
       "valid"},
      {"the crate's name in a line with two names",
       replace_first(artifact_line("my_crate", "twice"), R"("name":"my_crate")", R"("name":"my_crate","name":"my_crate")") +
           "\n" + valid + "\n",
       "valid"},
      {"the crate's name in a compiler message",
       replace_first(artifact_line("my_crate", "message"), "compiler-artifact", "compiler-message") + "\n" + valid,
       "valid"},
      {"the crate's name in the profile of another crate's artifact",
       replace_first(artifact_line("other", "profiled"), R"("opt_level")", R"("name":"my_crate","opt_level")") +
           "\n" + valid + "\n",
       "valid"},
      {"the crate's name escaped", replace_first(artifact_line("my_crate", "escaped"), R"("my_crate")", R"("my\u005fcrate")") +
                                       "\n" + valid + "\n",
       "escaped"},
      {"another crate's name escaped into the crate's own",
       replace_first(artifact_line("my_crat", "spelled"), R"("my_crat")", R"("my\u002dcrat\u0065")") + "\n" + valid,
       "spelled"},
      {"the crate's name with hyphens", artifact_line("my-crate", "hyphens") + "\n" + valid + "\n", "hyphens"},
      {"its reason last", reason_last(artifact_line("my_crate", "last")) + "\n", "last"},
      {"spaced out", " { \"reason\" : \"compiler-artifact\" , " + artifact_line("my_crate", "spaced").substr(30) + "\r\n",
       "spaced"},
      {"longer than the read buffer",
       replace_first(artifact_line("my_crate", "long"), R"("features":[])",
                     R"("features":[")" + std::string(20000, 'f') + R"("])") +
           "\n" + valid,
       "long"},
      {"no line for the crate", artifact_line("my_crat") + "\n" + artifact_line("my_crate_") + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFile file(c.content);
    auto stream = testing::open_stream(file.path(), false);
    ASSERT_TRUE(stream);
    // The crate is asked for with a hyphen while most lines spell it with an underscore, so the
    // match also depends on treating the two alike.
    std::optional<BuildMessage> found = find_artifact(*stream, "my-crate");
    // Stops the test on a mismatch, so that the package is not read from an empty value below.
    ASSERT_EQ(found.has_value(), c.package.has_value());
    if (found) {
      EXPECT_EQ(std::get<ArtifactRecord>(*found).package_id, *c.package);
    }
    // Holds the reference to the same streams, so the packages written by hand also check the full
    // classification against the search.
    EXPECT_EQ(artifact_found_by_quiet_search(c.content, "my-crate"),
              first_artifact_by_full_classification(c.content, "my-crate"));
  }
}

// After its match a quiet search only drains the input; the next one
// starts after it, and finds what has arrived since.
TEST(QuietSearch, DrainsTheStreamAfterTheMatch) {
  testing::TempFile file(testing::artifact_line("my_crate", "old") + "\n" +
                         testing::artifact_line("my_crate", "older") + "\n");
  auto stream = testing::open_stream(file.path(), false);
  ASSERT_TRUE(stream);
  std::optional<BuildMessage> first = find_artifact(*stream, "my-crate");
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ArtifactRecord>(*first).package_id, "old");
  // The older artifact also matches, but the first search has already drained it, so nothing is
  // left to find.
  EXPECT_FALSE(find_artifact(*stream, "my-crate"));

  // The file grows after the stream has met its end; the same stream must read on from there
  // rather than stay finished.
  file.append(testing::artifact_line("my_crate", "new") + "\n");
  std::optional<BuildMessage> grown = find_artifact(*stream, "my-crate");
  ASSERT_TRUE(grown);
  EXPECT_EQ(std::get<ArtifactRecord>(*grown).package_id, "new");
}

}  // namespace
}  // namespace velmoor
