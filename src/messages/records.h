// The parsed form of one line of the build tool's JSON message stream.
//
// A message's records own nothing: their strings and lists are views into
// the memory of the BuildMessage that parsed them (a string without escapes
// points at the line's own bytes, copied there once; decoded strings, lists
// and nested records sit beside it). The records of a message are therefore
// valid exactly as long as their BuildMessage: keep the BuildMessage, never
// a copy of a record that outlives it. Being views, every record is
// trivially destructible, and the memory is freed in one go without
// visiting them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/mapper.h"
#include "messages/arena.h"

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

// The strings of each enumeration, by enumerator.
inline constexpr std::array<std::string_view, 6> kEditionNames = {"2015", "2018", "2021", "2024", "2027", "2030"};
inline constexpr std::array<std::string_view, 6> kLevelNames = {
    "error: internal compiler error", "error", "warning", "failure-note", "note", "help"};
inline constexpr std::array<std::string_view, 4> kApplicabilityNames = {
    "MachineApplicable", "HasPlaceholders", "MaybeIncorrect", "Unspecified"};
static_assert(kEditionNames.size() == static_cast<size_t>(TargetEdition::k2030) + 1);
static_assert(kLevelNames.size() == static_cast<size_t>(MessageLevel::kHelp) + 1);
static_assert(kApplicabilityNames.size() == static_cast<size_t>(SuggestionApplicability::kUnspecified) + 1);

// What the metadata reply's "invalid type" messages say was expected.
inline constexpr std::string_view kExpectedEdition = "an edition string";
inline constexpr std::string_view kExpectedTarget = "a target object";

constexpr json::Variants variants_of(TargetEdition) noexcept { return {kEditionNames, kExpectedEdition}; }
constexpr json::Variants variants_of(MessageLevel) noexcept { return {kLevelNames}; }
constexpr json::Variants variants_of(SuggestionApplicability) noexcept { return {kApplicabilityNames}; }

// A list of a message, in the message's memory: where it starts and how
// many records it holds. A view of its own rather than std::span, since a
// diagnostic holds a list of diagnostics, and some standard libraries check
// std::span's range constructor against its element type while that type is
// still being defined.
template <class T>
class RecordList {
 public:
  constexpr RecordList() noexcept = default;
  constexpr RecordList(const T* data, size_t size) noexcept : data_(data), size_(size) {}

  constexpr const T* data() const noexcept { return data_; }
  constexpr size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const T& operator[](size_t i) const noexcept { return data_[i]; }
  constexpr const T* begin() const noexcept { return data_; }
  constexpr const T* end() const noexcept { return data_ + size_; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// A target is the same record in a message and in the workspace metadata;
// only the metadata's owns its strings.
template <class String, class Strings>
struct BasicTargetRecord {
  String name;
  Strings kind;
  Strings crate_types;
  Strings required_features;
  String src_path;
  TargetEdition edition = TargetEdition::k2015;
  bool doctest = true;
  bool test = true;
  bool doc = true;
};

using MessageTargetRecord = BasicTargetRecord<std::string_view, RecordList<std::string_view>>;
using TargetRecord = BasicTargetRecord<std::string, std::vector<std::string>>;

// The target's table, the same in both; a missing key is reported in this
// order.
template <class M, class String, class Strings>
bool map(M& m, BasicTargetRecord<String, Strings>& t) {
  using json::defaulted, json::required;
  return m.object(kExpectedTarget,
                  required("name", t.name),
                  required("kind", t.kind),
                  defaulted("crate_types", t.crate_types),
                  defaulted("required-features", t.required_features),
                  required("src_path", t.src_path),
                  defaulted("edition", t.edition),
                  defaulted("doctest", t.doctest),
                  defaulted("test", t.test),
                  defaulted("doc", t.doc));
}

// "debuginfo": a level, or one of the two named levels that current Cargo
// writes for `debug = "line-tables-only"` / `"line-directives-only"`.
struct Debuginfo {
  enum class Kind : uint8_t { kLevel, kLineTablesOnly, kLineDirectivesOnly };
  Kind kind = Kind::kLevel;
  uint32_t level = 0;  // meaningful for kLevel
};

struct ProfileRecord {
  std::string_view opt_level;
  std::optional<Debuginfo> debuginfo;
  bool debug_assertions = false;
  bool overflow_checks = false;
  bool test = false;
};

struct ArtifactRecord {
  std::string_view package_id;
  std::string_view manifest_path;
  MessageTargetRecord target;
  ProfileRecord profile;
  RecordList<std::string_view> features;
  RecordList<std::string_view> filenames;
  std::optional<std::string_view> executable;
  bool fresh = false;
};

struct ErrorCodeRecord {
  std::string_view code;
  std::optional<std::string_view> explanation;
};

struct SpanLineRecord {
  std::string_view text;
  uint32_t highlight_start = 0;
  uint32_t highlight_end = 0;
};

struct ExpansionRecord;

struct SpanRecord {
  std::string_view file_name;
  uint32_t byte_start = 0;
  uint32_t byte_end = 0;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  uint32_t column_start = 0;
  uint32_t column_end = 0;
  bool is_primary = false;
  RecordList<SpanLineRecord> text;
  std::optional<std::string_view> label;
  std::optional<std::string_view> suggested_replacement;
  std::optional<SuggestionApplicability> suggestion_applicability;
  const ExpansionRecord* expansion = nullptr;  // spans nest through expansions
};

struct ExpansionRecord {
  SpanRecord span;
  std::string_view macro_decl_name;
  const SpanRecord* def_site_span = nullptr;
};

struct DiagnosticRecord {
  std::string_view message;
  std::optional<ErrorCodeRecord> code;
  MessageLevel level = MessageLevel::kError;
  RecordList<SpanRecord> spans;
  RecordList<DiagnosticRecord> children;
  std::optional<std::string_view> rendered;
};

struct CompilerMessageRecord {
  std::string_view package_id;
  MessageTargetRecord target;
  DiagnosticRecord message;
};

struct BuildScriptRecord {
  std::string_view package_id;
  RecordList<std::string_view> linked_libs;
  RecordList<std::string_view> linked_paths;
  RecordList<std::string_view> cfgs;
  RecordList<std::pair<std::string_view, std::string_view>> env;
  std::string_view out_dir;
};

struct BuildFinishedRecord {
  bool success = false;
};

struct TextLineRecord {
  std::string_view text;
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

using MessageRecords = std::variant<ArtifactRecord, CompilerMessageRecord, BuildScriptRecord,
                                    BuildFinishedRecord, TextLineRecord>;
static_assert(std::is_trivially_destructible_v<MessageRecords>,
              "a message's records are freed with its memory, without their destructors");

// One parsed line: its records (read them as the variant it is, with
// std::get_if and friends) and the memory they view. Moving it keeps the
// records valid, since the memory stays where it is; copying is not offered,
// as a copy would view memory it does not own.
class BuildMessage : public MessageRecords {
 public:
  BuildMessage() = default;
  // `records` must view `memory` (or nothing).
  BuildMessage(MessageRecords records, MessageArena memory) noexcept
      : MessageRecords(records), memory_(std::move(memory)) {}

  BuildMessage(BuildMessage&&) noexcept = default;
  BuildMessage& operator=(BuildMessage&&) noexcept = default;
  BuildMessage(const BuildMessage&) = delete;
  BuildMessage& operator=(const BuildMessage&) = delete;

  const MessageArena& memory() const noexcept { return memory_; }

 private:
  MessageArena memory_;
};

inline MessageKind kind_of(const BuildMessage& message) noexcept {
  return static_cast<MessageKind>(message.index());
}

}  // namespace velmoor
