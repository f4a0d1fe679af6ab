// The line rule: which lines are build messages, and their records.
//
// One mapper, two modes. Build decodes every value into the record; validate
// checks the same grammar and the same table but keeps nothing, so that the
// search and the line reader can tell what a line is without allocating. Both
// modes run the very same table functions (below, and the target's in
// records.h), which is what makes their verdicts agree.
//
// Build mode keeps every string it reads in the message's own memory:
// copied when it holds no escape, decoded otherwise.
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/mapper.h"
#include "json/reader.h"
#include "messages/messages.h"
#include "messages/vocabulary.h"

namespace velmoor {
namespace {

// The two names current Cargo writes for `debug = "line-tables-only"` /
// `"line-directives-only"`, in the order of Debuginfo::Kind after kLevel.
constexpr std::array<std::string_view, 2> kNamedDebuginfo = {"line-tables-only", "line-directives-only"};
static_assert(static_cast<size_t>(Debuginfo::Kind::kLineTablesOnly) == 1 &&
              static_cast<size_t>(Debuginfo::Kind::kLineDirectivesOnly) == 2);

// An "env" pair of other than two strings (the reader is quiet: the prefix
// is all it keeps).
constexpr std::string_view kInvalidLength = "invalid length";

template <size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view s) noexcept {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

using json::defaulted;
using json::optional;
using json::required;

// "reason" inside a payload's own table: chosen before the table runs, so
// here it is only checked off (a second one is a duplicate like any other).
struct ReasonSlot {};
json::Field<ReasonSlot> reason_field() { return required(kReasonKey, ReasonSlot{}); }

// An escaped string decoded straight into the message's memory: space for
// its raw length (decoding never lengthens it), the unused end given back.
std::string_view decoded(std::string_view raw, MessageArena& memory) {
  char* out = static_cast<char*>(memory.allocate(raw.size(), 1));
  const size_t size = json::Reader::decode_string(raw, out);
  memory.trim(out, size, raw.size());
  return {out, size};
}

template <bool kBuild>
class Mapper : public json::ObjectMapper<Mapper<kBuild>, json::Unlisted::kChecked> {
  using Base = json::ObjectMapper<Mapper<kBuild>, json::Unlisted::kChecked>;
  using Base::r_;

 public:
  using Base::value;

  // `memory` takes what build mode keeps; validate mode keeps nothing (and
  // gets none).
  Mapper(json::Reader& reader, MessageArena* memory) noexcept : Base(reader), memory_(memory) {}

  // Validate mode keeps exactly one string, the one at `slot`, as a view
  // into the line (the search needs the artifact's target name and nothing
  // else).
  void keep(const std::string_view& slot) noexcept { keep_slot_ = &slot; }
  void take_kept(std::string& out) const {
    out.clear();
    if (kept_escaped_) {
      json::Reader::decode_string(kept_raw_, out);
    } else {
      out.assign(kept_raw_);
    }
  }

  // ------------------------------------------------ values, by slot type

  bool value(std::string_view& s) {
    if constexpr (kBuild) {
      bool escaped;
      if (!r_.read_string_raw(s, escaped)) return false;
      if (!strings_deferred_) s = escaped ? decoded(s, *memory_) : own(s);
      return true;
    } else {
      if (&s == keep_slot_) return r_.read_string_raw(kept_raw_, kept_escaped_);
      std::string_view raw;
      bool escaped;
      return r_.read_string_raw(raw, escaped);
    }
  }

  // A level, or one of the named levels.
  bool value(Debuginfo& d) {
    json::Type type;
    if (!r_.peek(type)) return false;
    if (type == json::Type::kString) {
      std::string_view s;
      if (!r_.read_string_view(s)) return false;
      for (size_t i = 0; i < kNamedDebuginfo.size(); ++i) {
        if (s == kNamedDebuginfo[i]) {
          d.kind = static_cast<Debuginfo::Kind>(i + 1);
          return true;
        }
      }
      return this->unknown_variant(s, kNamedDebuginfo);
    }
    d.kind = Debuginfo::Kind::kLevel;
    return value(d.level);
  }

  bool value(ReasonSlot&) { return r_.skip_value(); }

  // A JSON array of exactly two strings.
  bool value(std::pair<std::string_view, std::string_view>& pair) {
    if (!r_.begin_array()) return false;
    for (std::string_view* s : {&pair.first, &pair.second}) {
      if (!r_.next_element()) return !r_.failed() && r_.error_fixed(kInvalidLength);
      if (!value(*s)) return false;
    }
    if (r_.next_element()) return r_.error_fixed(kInvalidLength);
    return !r_.failed();
  }

  // A list grows where it stands only while nothing else is allocated
  // after it. So the strings of a string list are kept as they stand in the
  // line (checked, not yet copied) until the list is complete, and only then
  // copied out; the records of other lists are allocated elsewhere while the
  // list is filled, and a list that outgrows its space moves and leaves the
  // space it had unused, which the arena can afford.
  template <class T>
  bool value(RecordList<T>& list) {
    if (!r_.begin_array()) return false;
    if constexpr (kBuild) {
      constexpr bool kStrings = std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, std::pair<std::string_view, std::string_view>>;
      T* items = nullptr;
      size_t count = 0;
      size_t capacity = 0;
      strings_deferred_ = kStrings;
      while (r_.next_element()) {
        if (count == capacity) items = memory_->grow(items, count, capacity);
        T* item = new (items + count) T{};
        if (!value(*item)) return false;
        ++count;
      }
      strings_deferred_ = false;
      if (r_.failed()) return false;
      memory_->trim(items, count, capacity);
      if constexpr (kStrings) {
        for (size_t i = 0; i < count; ++i) keep_deferred(items[i]);
      }
      list = {items, count};
      return true;
    } else {
      T dropped;
      while (r_.next_element()) {
        if (!value(dropped)) return false;
      }
      return !r_.failed();
    }
  }

  template <class T>
  bool value(const T*& p) {
    if constexpr (kBuild) {
      T* made = memory_->make<T>();
      p = made;
      return value(*made);
    } else {
      T dropped;
      return value(dropped);
    }
  }

 private:
  // A string read while its copy was deferred: the text between its quotes,
  // checked, which holds a backslash exactly when it has an escape.
  void keep_deferred(std::string_view& s) {
    s = s.find('\\') != std::string_view::npos ? decoded(s, *memory_) : own(s);
  }
  void keep_deferred(std::pair<std::string_view, std::string_view>& pair) {
    keep_deferred(pair.first);
    keep_deferred(pair.second);
  }

  // An unescaped string of the text, made the message's own.
  std::string_view own(std::string_view raw) { return memory_->copy(raw); }

  MessageArena* memory_;
  bool strings_deferred_ = false;
  const std::string_view* keep_slot_ = nullptr;
  std::string_view kept_raw_;
  bool kept_escaped_ = false;
};

// ------------------------------------------------------------------ the tables

template <class M>
bool map(M& m, ProfileRecord& p) {
  return m.object(required("opt_level", p.opt_level),
                  optional("debuginfo", p.debuginfo),
                  required("debug_assertions", p.debug_assertions),
                  required("overflow_checks", p.overflow_checks),
                  required("test", p.test));
}

template <class M>
bool map(M& m, ArtifactRecord& a, uint64_t seen) {
  return m.members(seen,
                   reason_field(),
                   required("package_id", a.package_id),
                   defaulted("manifest_path", a.manifest_path),
                   required("target", a.target),
                   required("profile", a.profile),
                   required("features", a.features),
                   required("filenames", a.filenames),
                   optional("executable", a.executable),
                   required("fresh", a.fresh));
}

template <class M>
bool map(M& m, ErrorCodeRecord& c) {
  return m.object(required("code", c.code),
                  optional("explanation", c.explanation));
}

template <class M>
bool map(M& m, SpanLineRecord& l) {
  return m.object(required("text", l.text),
                  required("highlight_start", l.highlight_start),
                  required("highlight_end", l.highlight_end));
}

template <class M>
bool map(M& m, SpanRecord& s) {
  return m.object(required("file_name", s.file_name),
                  required("byte_start", s.byte_start),
                  required("byte_end", s.byte_end),
                  required("line_start", s.line_start),
                  required("line_end", s.line_end),
                  required("column_start", s.column_start),
                  required("column_end", s.column_end),
                  required("is_primary", s.is_primary),
                  required("text", s.text),
                  optional("label", s.label),
                  optional("suggested_replacement", s.suggested_replacement),
                  optional("suggestion_applicability", s.suggestion_applicability),
                  optional("expansion", s.expansion));
}

template <class M>
bool map(M& m, ExpansionRecord& e) {
  return m.object(required("span", e.span),
                  required("macro_decl_name", e.macro_decl_name),
                  optional("def_site_span", e.def_site_span));
}

template <class M>
bool map(M& m, DiagnosticRecord& d) {
  return m.object(required("message", d.message),
                  optional("code", d.code),
                  required("level", d.level),
                  required("spans", d.spans),
                  required("children", d.children),
                  optional("rendered", d.rendered));
}

template <class M>
bool map(M& m, CompilerMessageRecord& c, uint64_t seen) {
  return m.members(seen,
                   reason_field(),
                   required("package_id", c.package_id),
                   required("target", c.target),
                   required("message", c.message));
}

template <class M>
bool map(M& m, BuildScriptRecord& b, uint64_t seen) {
  return m.members(seen,
                   reason_field(),
                   required("package_id", b.package_id),
                   required("linked_libs", b.linked_libs),
                   required("linked_paths", b.linked_paths),
                   required("cfgs", b.cfgs),
                   required("env", b.env),
                   defaulted("out_dir", b.out_dir));
}

template <class M>
bool map(M& m, BuildFinishedRecord& f, uint64_t seen) {
  return m.members(seen,
                   reason_field(),
                   required("success", f.success));
}

// ------------------------------------------------------------------ the rule

// Finds the line's reason and hands the reader, at the payload's members,
// to `payload(kind, reader, seen)`, which maps them in the mode it chooses.
// Cargo writes "reason" first, so the reason is normally known after one
// member and the line is read in one pass; when it stands elsewhere, a
// validating pass over the top level finds it and the object is then read
// again from its start.
template <class Payload>
bool line_rule(std::string_view text, Payload&& payload) {
  json::Reader r(text, kLineOptions);
  json::Type type;
  if (!r.peek(type) || type != json::Type::kObject) return false;
  const size_t object_start = r.offset();
  std::string_view key, value;
  if (!r.begin_object() || !r.next_member(key)) return false;

  if (key == kReasonKey) {
    if (!r.read_string_view(value)) return false;
    int kind = index_of(kReasons, value);
    if (kind < 0) return false;
    return payload(kind, r, uint64_t{1});
  }

  int kind = -1;
  do {
    if (key == kReasonKey) {
      if (kind >= 0 || !r.read_string_view(value)) return false;
      kind = index_of(kReasons, value);
      if (kind < 0) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  } while (r.next_member(key));
  if (r.failed() || kind < 0) return false;

  json::Reader again(text.substr(object_start), kLineOptions);
  if (!again.begin_object()) return false;
  return payload(kind, again, uint64_t{0});
}

// Maps a payload that is not kept: the same tables, nothing built.
bool validate(int kind, json::Reader& r, uint64_t seen, bool& success) {
  Mapper<false> m(r, nullptr);
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::kCompilerArtifact: {
      ArtifactRecord dropped;
      return map(m, dropped, seen);
    }
    case MessageKind::kCompilerMessage: {
      CompilerMessageRecord dropped;
      return map(m, dropped, seen);
    }
    case MessageKind::kBuildScriptExecuted: {
      BuildScriptRecord dropped;
      return map(m, dropped, seen);
    }
    case MessageKind::kBuildFinished: {
      BuildFinishedRecord finished;
      if (!map(m, finished, seen)) return false;
      success = finished.success;
      return true;
    }
    case MessageKind::kTextLine:
      break;
  }
  return false;
}

}  // namespace

size_t records_block_size(size_t length) noexcept {
  constexpr size_t kSmallRecords = 256;
  return length > SIZE_MAX / 2 ? length : length + kSmallRecords;
}

BuildMessage parse_message_line(std::string_view text) {
  MessageArena memory(records_block_size(text.size()));
  MessageRecords records;
  bool ok = line_rule(text, [&](int kind, json::Reader& r, uint64_t seen) {
    Mapper<true> m(r, &memory);
    switch (static_cast<MessageKind>(kind)) {
      case MessageKind::kCompilerArtifact: return map(m, records.emplace<ArtifactRecord>(), seen);
      case MessageKind::kCompilerMessage: return map(m, records.emplace<CompilerMessageRecord>(), seen);
      case MessageKind::kBuildScriptExecuted: return map(m, records.emplace<BuildScriptRecord>(), seen);
      case MessageKind::kBuildFinished: return map(m, records.emplace<BuildFinishedRecord>(), seen);
      case MessageKind::kTextLine: break;
    }
    return false;
  });
  if (!ok) {
    // What the failed parse built is of no use: the text is copied over it.
    memory.rewind();
    records.emplace<TextLineRecord>(TextLineRecord{memory.copy(text)});
  }
  return BuildMessage(records, std::move(memory));
}

MessageKind message_kind(std::string_view text) {
  MessageKind verdict = MessageKind::kTextLine;
  bool success = false;
  line_rule(text, [&](int kind, json::Reader& r, uint64_t seen) {
    if (!validate(kind, r, seen, success)) return false;
    verdict = static_cast<MessageKind>(kind);
    return true;
  });
  return verdict;
}

MessageKind classify_message_line(std::string_view text, std::string& target_name, bool& success) {
  MessageKind verdict = MessageKind::kTextLine;
  line_rule(text, [&](int kind, json::Reader& r, uint64_t seen) {
    if (static_cast<MessageKind>(kind) != MessageKind::kCompilerArtifact) {
      if (!validate(kind, r, seen, success)) return false;
    } else {
      Mapper<false> m(r, nullptr);
      ArtifactRecord dropped;
      m.keep(dropped.target.name);
      if (!map(m, dropped, seen)) return false;
      m.take_kept(target_name);
    }
    verdict = static_cast<MessageKind>(kind);
    return true;
  });
  return verdict;
}

}  // namespace velmoor
