// The search's shortcut: which lines it may pass over unread, and that the
// full parse never disagrees with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "messages/messages.h"
#include "messages/skip.h"
#include "messages/vocabulary.h"

namespace velmoor {
namespace {

TEST(SkippableAtAGlance, OnlyLinesThatCannotMatter) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"reason":"compiler-message","package_id":"x"})", true},
      {R"(  {  "reason" : "build-script-executed"})", true},
      {R"({"reason":"compiler-message" this is not JSON)", true},
      {R"({"reason":"no-such-reason"})", true},
      {R"({"reason":"Compiler-Artifact"})", true},
      {R"({"reason":"compiler-message","reason":"compiler-artifact"})", true},
      {R"({"reason":"compiler-artifact"})", false},
      {R"({"reason":"build-finished","success":true})", false},
      {R"({"reason":"compiler\u002dartifact"})", false},  // an escape may spell a reason
      {R"({"reason":"compiler-message)", false},
      {R"({"rea\u0073on":"compiler-message"})", false},
      {R"({"package_id":"x","reason":"compiler-message"})", false},
      {R"(["reason","compiler-message"])", false},
      {"{\"reason\":\"a\tb\"}", false},
      {"", false},
      // Near misses of the key, the value and the punctuation.
      {R"({"reasons":"compiler-message"})", false},
      {R"({"reaso":"compiler-message"})", false},
      {R"({"reason" "compiler-message"})", false},
      {R"({"reason":5})", false},
      {R"({"reason":null})", false},
      {R"({"reason":"build-finishe"})", true},
      {R"({"reason":"compiler-artifacts"})", true},
      {R"({"reason":""})", true},
      {"{", false},
      {R"({"reason")", false},
      {R"({"reason":)", false},
  };
  for (const auto& [line, skippable] : cases) EXPECT_EQ(skippable_at_a_glance(line), skippable) << line;
}

// Whitespace is what the JSON reader takes for it, no more: a line the
// reader would refuse is never passed over.
TEST(SkippableAtAGlance, WhitespaceIsTheReadersOwn) {
  const std::string_view message = R"({"reason":"compiler-message"})";
  for (std::string_view space : {" ", "\t", "\n", "\r", "\r\n \t"}) {
    std::string line = std::string(space) + "{" + std::string(space) + R"("reason")" +
                       std::string(space) + ":" + std::string(space) + R"("compiler-message"})";
    EXPECT_TRUE(skippable_at_a_glance(line)) << line;
  }
  const std::string_view others[] = {"\v", "\f", "\xc2\xa0", "\xef\xbb\xbf", std::string_view("\0", 1)};
  for (std::string_view other : others) {
    EXPECT_FALSE(skippable_at_a_glance(std::string(other) + std::string(message)));
    const std::string inside = "{" + std::string(other) + std::string(message.substr(1));
    EXPECT_FALSE(skippable_at_a_glance(inside));
  }
}

// Cargo's own compact opening and any other spelling of it give the same
// verdict for the same value.
TEST(SkippableAtAGlance, CompactAndSpacedOpeningsAgree) {
  const std::pair<std::string_view, bool> values[] = {
      {R"("compiler-message")", true},        {R"("build-script-executed")", true},
      {R"("compiler-artifact")", false},      {R"("build-finished")", false},
      {R"("compiler\u002dmessage")", false}, {R"("bad escape\)", false},
      {"\"a\x01\"", false},                   {"5", false},
      {R"({"x":1})", false},                  {R"( "compiler-message")", true},
  };
  const std::string_view openings[] = {R"({"reason":)", R"({ "reason":)", R"({"reason" :)",
                                       "\n{\"reason\":\r"};
  for (const auto& [value, skippable] : values) {
    for (std::string_view opening : openings) {
      const std::string line = std::string(opening) + std::string(value) + R"(,"package_id":"p"})";
      EXPECT_EQ(skippable_at_a_glance(line), skippable) << line;
    }
  }
}

// The reasons the search acts on are the line rule's own names.
TEST(SkippableAtAGlance, ActsOnTheVocabularysReasons) {
  for (size_t kind = 0; kind < kReasons.size(); ++kind) {
    const std::string line = R"({"reason":")" + std::string(kReasons[kind]) + R"("})";
    const bool acted_on = static_cast<MessageKind>(kind) == MessageKind::kCompilerArtifact ||
                          static_cast<MessageKind>(kind) == MessageKind::kBuildFinished;
    EXPECT_EQ(skippable_at_a_glance(line), !acted_on) << line;
  }
  EXPECT_EQ(reason_of(MessageKind::kCompilerArtifact), "compiler-artifact");
  EXPECT_EQ(reason_of(MessageKind::kCompilerMessage), "compiler-message");
  EXPECT_EQ(reason_of(MessageKind::kBuildScriptExecuted), "build-script-executed");
  EXPECT_EQ(reason_of(MessageKind::kBuildFinished), "build-finished");
}

// The shortcut is only sound if the full parse would never have made a line
// it skips into an artifact or a build-finished message.
TEST(SkippableAtAGlance, AgreesWithTheFullParseOnRealBuilds) {
  size_t skipped = 0;
  for (const char* dir : {"/tests/fixtures/messages", "/tests/fixtures/streams"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMOOR_SOURCE_DIR) + dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!skippable_at_a_glance(line)) continue;
        ++skipped;
        std::string name;
        bool success = false;
        const MessageKind kind = classify_message_line(line, name, success);
        EXPECT_NE(kind, MessageKind::kCompilerArtifact) << line;
        EXPECT_NE(kind, MessageKind::kBuildFinished) << line;
      }
    }
  }
  EXPECT_GT(skipped, 10u);
}

}  // namespace
}  // namespace velmoor
