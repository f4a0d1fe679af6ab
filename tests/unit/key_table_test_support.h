// The members of a record written from a table of its keys, for the tests
// that go through a record key by key: each Key has a `name` and a `value`
// that the record takes.
#pragma once

#include <string>
#include <vector>

namespace velmoor::testing {

// Every key with its value, but `skip` left out and `null_key` given null.
template <class Key>
std::string members_of(const std::vector<Key>& keys, const std::string& skip = "", const std::string& null_key = "") {
  std::string out;
  for (const Key& k : keys) {
    if (k.name == skip) continue;
    if (!out.empty()) out += ",";
    out += "\"" + k.name + "\":" + (k.name == null_key ? "null" : k.value);
  }
  return out;
}

}  // namespace velmoor::testing
