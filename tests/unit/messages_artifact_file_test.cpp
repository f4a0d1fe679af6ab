// The output file of an artifact for a crate type: parallel lists by
// position, lists of different lengths by what each file is.
#include "messages/artifact_file.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "records_test_support.h"

namespace velmoor {
namespace {

using testing::artifact;

TEST(FileForCrateType, ParallelListsFirstPositionWins) {
  const auto record = artifact({"cdylib", "rlib", "cdylib"}, {"A", "B", "C"});
  EXPECT_EQ(file_for_crate_type(record, "cdylib"), "A");
  EXPECT_EQ(file_for_crate_type(record, "rlib"), "B");
  EXPECT_EQ(file_for_crate_type(record, "lib"), std::nullopt);
  EXPECT_EQ(file_for_crate_type(record, "CDYLIB"), std::nullopt);
  EXPECT_EQ(file_for_crate_type(artifact({}, {"A"}), ""), std::nullopt);
}

TEST(FileForCrateType, PositionBeyondTheFilesFails) {
  const auto record = artifact({"bin", "cdylib"}, {"only"});
  EXPECT_EQ(file_for_crate_type(record, "bin"), "only");
  try {
    file_for_crate_type(record, "cdylib");
    FAIL() << "no failure";
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.text(), "index out of bounds: the len is 1 but the index is 1");
  }
  EXPECT_EQ(file_for_crate_type(record, "bin"), "only");
}

TEST(FileForCrateType, ListsOfDifferentLengthsPairByWhatEachFileIs) {
  struct Case {
    std::vector<std::string_view> types;
    std::vector<std::string_view> files;
    std::vector<std::pair<std::string_view, std::string_view>> want;  // crate type, file
  };
  const Case cases[] = {
      // windows-gnu: the import library comes along.
      {{"cdylib", "rlib"},
       {R"(C:\t\debug\x.dll)", R"(C:\t\debug\libx.dll.a)", R"(C:\t\debug\libx.rlib)"},
       {{"cdylib", R"(C:\t\debug\x.dll)"}, {"rlib", R"(C:\t\debug\libx.rlib)"}}},
      {{"rlib", "cdylib", "staticlib"},
       {"libx.rlib", "x.dll", "libx.dll.a", "libx.a"},
       {{"rlib", "libx.rlib"}, {"cdylib", "x.dll"}, {"staticlib", "libx.a"}}},
      // windows-msvc: the import library and the debug information.
      {{"cdylib", "staticlib", "rlib"},
       {"x.dll", "x.dll.lib", "x.pdb", "x.lib", "libx.rlib"},
       {{"cdylib", "x.dll"}, {"staticlib", "x.lib"}, {"rlib", "libx.rlib"}}},
      {{"bin"}, {R"(C:\t\x.pdb)", R"(C:\t\x.exe)"}, {{"bin", R"(C:\t\x.exe)"}}},
      {{"dylib", "lib"}, {"/t/libx.dylib", "/t/libx.rlib", "/t/x.dSYM"},
       {{"dylib", "/t/libx.dylib"}, {"lib", "/t/libx.rlib"}}},
      // Of the same length the lists stay parallel, whatever the names.
      {{"cdylib", "rlib"}, {"libx.rlib", "x.dll"}, {{"cdylib", "libx.rlib"}, {"rlib", "x.dll"}}},
  };
  for (const Case& c : cases) {
    const auto record = artifact(c.types, c.files);
    for (const auto& [type, file] : c.want) {
      EXPECT_EQ(file_for_crate_type(record, type), file) << type << " of " << c.files[0];
    }
  }
}

}  // namespace
}  // namespace velmoor
