// The parsed form of one line of the build tool's JSON message stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmoor {

enum class TargetEdition : uint8_t { k2015, k2018, k2021, k2024, k2027, k2030 };

enum class MessageLevel : uint8_t {
  kInternalCompilerError,  // "error: internal compiler error"
  kError,
  kWarning,
  kFailureNote,
  kNote,
  kHelp,
};

enum class SuggestionApplicability : uint8_t {
  kMachineApplicable,
  kHasPlaceholders,
  kMaybeIncorrect,
  kUnspecified,
};

struct TargetRecord {
  std::string name;
  std::vector<std::string> kind;
  std::vector<std::string> crate_types;
  std::vector<std::string> required_features;
  std::string src_path;
  TargetEdition edition = TargetEdition::k2015;
  bool doctest = true;
  bool test = true;
  bool doc = true;
};

// "debuginfo": a level, or one of the two named levels that current Cargo
// writes for `debug = "line-tables-only"` / `"line-directives-only"`.
struct Debuginfo {
  enum class Kind : uint8_t { kLevel, kLineTablesOnly, kLineDirectivesOnly };
  Kind kind = Kind::kLevel;
  uint32_t level = 0;  // meaningful for kLevel
};

struct ProfileRecord {
  std::string opt_level;
  std::optional<Debuginfo> debuginfo;
  bool debug_assertions = false;
  bool overflow_checks = false;
  bool test = false;
};

struct ArtifactRecord {
  std::string package_id;
  std::string manifest_path;
  TargetRecord target;
  ProfileRecord profile;
  std::vector<std::string> features;
  std::vector<std::string> filenames;
  std::optional<std::string> executable;
  bool fresh = false;
};

struct ErrorCodeRecord {
  std::string code;
  std::optional<std::string> explanation;
};

struct SpanLineRecord {
  std::string text;
  uint32_t highlight_start = 0;
  uint32_t highlight_end = 0;
};

struct ExpansionRecord;

struct SpanRecord {
  std::string file_name;
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  uint32_t column_start = 0;
  uint32_t column_end = 0;
  bool is_primary = false;
  std::vector<SpanLineRecord> text;
  std::optional<std::string> label;
  std::optional<std::string> suggested_replacement;
  std::optional<SuggestionApplicability> suggestion_applicability;
  std::unique_ptr<ExpansionRecord> expansion;  // spans nest through expansions
};

struct ExpansionRecord {
  SpanRecord span;
  std::string macro_decl_name;
  std::unique_ptr<SpanRecord> def_site_span;
};

struct DiagnosticRecord {
  std::string message;
  std::optional<ErrorCodeRecord> code;
  MessageLevel level = MessageLevel::kError;
  std::vector<SpanRecord> spans;
  std::vector<DiagnosticRecord> children;
  std::optional<std::string> rendered;
};

struct CompilerMessageRecord {
  std::string package_id;
  TargetRecord target;
  DiagnosticRecord message;
};

struct BuildScriptRecord {
  std::string package_id;
  std::vector<std::string> linked_libs;
  std::vector<std::string> linked_paths;
  std::vector<std::string> cfgs;
  std::vector<std::pair<std::string, std::string>> env;
  std::string out_dir;
};

struct BuildFinishedRecord {
  bool success = false;
};

struct TextLineRecord {
  std::string text;
};

// The number readline reports for a line; also the index of the alternative
// held by BuildMessage.
enum class MessageKind : uint8_t {
  kCompilerArtifact = 0,
  kCompilerMessage = 1,
  kBuildScriptExecuted = 2,
  kBuildFinished = 3,
  kTextLine = 4,
};

using BuildMessage = std::variant<ArtifactRecord, CompilerMessageRecord, BuildScriptRecord,
                                  BuildFinishedRecord, TextLineRecord>;

inline MessageKind kind_of(const BuildMessage& message) noexcept {
  return static_cast<MessageKind>(message.index());
}

}  // namespace velmoor
