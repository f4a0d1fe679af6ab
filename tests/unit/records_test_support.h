// Records view the memory of their message; tests compare them as owned
// values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "messages/records.h"

namespace velmoor::testing {

inline std::vector<std::string> strings(RecordList<std::string_view> list) {
  return {list.begin(), list.end()};
}

inline std::pair<std::string, std::string> owned(std::pair<std::string_view, std::string_view> pair) {
  return {std::string(pair.first), std::string(pair.second)};
}

// The records of one kind from many messages, with the messages kept alive
// for as long as the records are looked at.
template <class Record>
class Records {
 public:
  void add(BuildMessage message) {
    if (const auto* record = std::get_if<Record>(&message)) {
      records_.push_back(*record);
      messages_.push_back(std::move(message));
    }
  }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const Record& operator[](size_t i) const { return records_[i]; }

 private:
  std::vector<BuildMessage> messages_;
  std::vector<Record> records_;
};

// An artifact record with the lists it views (names of static storage).
struct Artifact {
  std::vector<std::string_view> types;
  std::vector<std::string_view> files;
  ArtifactRecord record;
  operator const ArtifactRecord&() const { return record; }
};

inline Artifact artifact(std::vector<std::string_view> types, std::vector<std::string_view> files) {
  Artifact a{std::move(types), std::move(files), {}};
  a.record.target.name = "x";
  a.record.target.crate_types = {a.types.data(), a.types.size()};
  a.record.filenames = {a.files.data(), a.files.size()};
  return a;
}

}  // namespace velmoor::testing
