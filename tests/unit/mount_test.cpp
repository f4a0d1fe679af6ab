/*
 * Checks how a path seen under a mount point is turned into a path on the host. Tables of inputs
 * and wanted results drive relative_path and join_path directly. The FakeCargo tests then go
 * through unmount and host_file_for_crate_type, with the CARGO variable naming a shell script that
 * supplies the host's target directory and logs each run. Comparing the log with the calls shows
 * when the query is made. The fixture changes the environment of the whole process, so its tests
 * cannot run side by side in one process.
 */
#include "mount.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.h"
#include "records_test_support.h"

namespace velmoor {
namespace {

using testing::artifact;

// An empty want is a real answer (the path is the base itself) and differs from nullptr, which
// demands no value at all.
struct RelativeCase {
  const char* path;
  const char* base;
  const char* want;  // nullptr: no relative form
};

// Taking the array by reference lets the compiler deduce N. The ASSERT guards the dereference
// after it and returns from this helper, so one unexpected empty result also skips the rest of the
// table.
template <size_t N>
void expect_relative(const RelativeCase (&cases)[N]) {
  for (const auto& c : cases) {
    std::optional<std::string> got = relative_path(c.path, c.base);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path << " from " << c.base << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << " from " << c.base;
      EXPECT_EQ(*got, c.want) << c.path << " from " << c.base;
    }
  }
}

TEST(RelativePath, ComponentRules) {
  // Each base component that is not shared costs one "..": /home/u/lib.so shares nothing with
  // /mnt/target, so two steps up come before home/u/lib.so. An absolute path against a relative
  // base comes back unchanged, while a relative path against an absolute base has no form.
  const RelativeCase cases[] = {
      {"/mnt/target/debug/libfoo.so", "/mnt/target", "debug/libfoo.so"},
      {"/mnt/target/debug/libfoo.so", "/mnt/target/", "debug/libfoo.so"},
      {"/mnt/target", "/mnt/target", ""},
      {"/home/u/lib.so", "/mnt/target", "../../home/u/lib.so"},
      {"/mnt", "/mnt/target", ".."},
      {"/mnt/./target//debug/x", "/mnt/target", "debug/x"},
      {"/mnt/target/../x", "/mnt/target", "../x"},
      {"/abs/x", "target", "/abs/x"},
      {"/abs/x", "", "/abs/x"},
      {"debug/x", "/mnt/target", nullptr},
      {"target/debug/x", "target", "debug/x"},
      {"a/b", "../t", nullptr},
      {"x", ".", "x"},
      {"./t/x", "./t", "x"},
      {"", "", ""},
      {"/Mnt/target/x", "/mnt/target", "../../Mnt/target/x"},  // case matters
  };
  expect_relative(cases);
}

TEST(RelativePath, WindowsForms) {
  const RelativeCase cases[] = {
      {R"(C:\w\target\debug\x.dll)", R"(C:\w\target)", "debug/x.dll"},
      {R"(c:/w/target\debug/x.dll)", R"(C:\w\target\)", "debug/x.dll"},
      {R"(\\?\C:\w\target\debug\x.dll)", R"(C:\w\target)", "debug/x.dll"},
      {R"(\\server\share\t\x.dll)", R"(\\SERVER\share\t)", "x.dll"},
      {R"(\\?\UNC\server\share\t\x.dll)", R"(\\server\share\t)", "x.dll"},
      {R"(C:\w\x.dll)", R"(C:\w\target)", "../x.dll"},
      {R"(C:\W\target\x)", R"(C:\w\target)", "../../W/target/x"},  // names keep their case
      // No way from one drive, share or kind of root to another.
      {R"(D:\t\x.dll)", R"(C:\t)", R"(D:\t\x.dll)"},
      {R"(\\other\share\x)", R"(\\server\share)", R"(\\other\share\x)"},
      {"/target/x", R"(C:\t)", "/target/x"},
      {R"(C:\t\x)", "/target", R"(C:\t\x)"},
      {R"(C:\t\x)", "target", R"(C:\t\x)"},
      {R"(debug\x)", R"(C:\t)", nullptr},
      // Without a Windows prefix a backslash is part of a name.
      {R"(/t/a\b)", "/t", R"(a\b)"},
      {R"(/t/a\b)", R"(/t/a)", R"(../a\b)"},
  };
  expect_relative(cases);
}

// Past the shared /a the base continues with "..", and a further ".." would not undo that step, so
// no value is the wanted result.
TEST(RelativePath, ParentInBaseWhereTheyDifferHasNoForm) {
  EXPECT_FALSE(relative_path("/a/x", "/a/../b").has_value());
}

// The join does not resolve "..", and an empty relative part still leaves a trailing slash. An
// absolute second argument replaces the directory.
TEST(JoinPath, KeepsWhatItIsGiven) {
  EXPECT_EQ(join_path("/host/target", "debug/x"), "/host/target/debug/x");
  EXPECT_EQ(join_path("/host/target/", "debug/x"), "/host/target/debug/x");
  EXPECT_EQ(join_path("/host/target", ""), "/host/target/");
  EXPECT_EQ(join_path("/host/target/", ""), "/host/target/");
  EXPECT_EQ(join_path("", "x"), "x");
  EXPECT_EQ(join_path("/host/target", "/abs/x"), "/abs/x");
  EXPECT_EQ(join_path("/host/target", "../../home/u"), "/host/target/../../home/u");
}

TEST(JoinPath, UnderAWindowsFolderWritesBackslashes) {
  // The directory decides the separator: debug/x.dll is rewritten under C:\h\target, but a\b stays
  // one name under /h/t.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"(C:\h\target)", "debug/x.dll", R"(C:\h\target\debug\x.dll)"},
      {R"(C:\h\target\)", "x", R"(C:\h\target\x)"},
      {"C:/h/target/", "x", "C:/h/target/x"},
      {R"(C:\h\target)", "", R"(C:\h\target\)"},
      {R"(\\?\C:\h\t)", "a/b", R"(\\?\C:\h\t\a\b)"},
      {R"(\\srv\share\t)", "../x", R"(\\srv\share\t\..\x)"},
      {"/h/t", R"(C:\x)", R"(C:\x)"},
      {"/h/t", R"(a\b)", R"(/h/t/a\b)"},
  };
  for (const auto& [directory, relative, want] : cases) {
    EXPECT_EQ(join_path(directory, relative), want) << directory << " + " << relative;
  }
}

// A stand-in for the build tool that answers the metadata command with a
// fixed target directory and counts how often it ran.
class FakeCargo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir_template[] = "/tmp/velmoor-mount-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    tool_ = dir_ + "/cargo";
    answer("/host/target");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    const char* old = getenv("CARGO");
    if (old) saved_ = old;
    setenv("CARGO", tool_.c_str(), 1);
  }
  void TearDown() override {
    // An empty saved_ means the variable was not set before, so it is removed rather than set to
    // an empty string.
    if (saved_) setenv("CARGO", saved_->c_str(), 1); else unsetenv("CARGO");
    std::filesystem::remove_all(dir_);
  }
  // The target directory the tool names from now on, as a JSON string's
  // contents.
  void answer(const std::string& target_directory_json) {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before it is made executable and run. A second call replaces the script but leaves
    // the run log alone.
    std::ofstream(tool_) << "#!/bin/sh\n"
                            "echo run >> \"" << dir_ << "/runs\"\n"
                            // printf, since the shell's echo reads backslashes
                            "printf '%s\\n' '{\"packages\":[],\"workspace_members\":[],\"resolve\":null,"
                            "\"target_directory\":\"" << target_directory_json << "\",\"version\":1,"
                            "\"workspace_root\":\"/w\",\"metadata\":null}'\n";
    ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
  }
  // Before the first run the log does not exist, the read fails at once and the count is 0.
  int runs() const {
    std::ifstream in(dir_ + "/runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string dir_;
  std::string tool_;
  std::optional<std::string> saved_;
};

TEST_F(FakeCargo, UnmountJoinsUnderTheHostTargetDirectory) {
  const MountInfo mount{"/mnt/target", std::nullopt};
  EXPECT_EQ(unmount(mount, "/mnt/target/debug/libfoo.so"), "/host/target/debug/libfoo.so");
  EXPECT_EQ(unmount(mount, "/mnt/target"), "/host/target/");
  EXPECT_EQ(unmount(mount, "/home/u/lib.so"), "/host/target/../../home/u/lib.so");
  // The result owes nothing to the host directory, yet this call still counts as the fourth run.
  EXPECT_EQ(unmount(MountInfo{"target", std::nullopt}, "/abs/x"), "/abs/x");
  EXPECT_EQ(runs(), 4);  // nothing is cached
}

// A build in a Linux container for a Windows host.
TEST_F(FakeCargo, ContainerPathsLandInAWindowsTargetDirectory) {
  // The doubled backslashes are JSON escapes: the decoded directory is C:\proj\target.
  answer(R"(C:\\proj\\target)");
  const MountInfo mount{"/target", std::nullopt};
  EXPECT_EQ(unmount(mount, "/target/x86_64-pc-windows-gnu/release/x.dll"),
            R"(C:\proj\target\x86_64-pc-windows-gnu\release\x.dll)");
  EXPECT_EQ(unmount(mount, "/target"), R"(C:\proj\target\)");
}

TEST_F(FakeCargo, PathWithoutRelativeFormFailsBeforeAnyQuery) {
  const std::pair<MountInfo, const char*> cases[] = {
      {{"/mnt/target", std::nullopt},
       R"(missing value: the path "debug/x" has no relative form under the mount point "/mnt/target")"},
      {{"../t", "/w/Cargo.toml"},
       R"(missing value: the path "debug/x" has no relative form under the mount point "../t")"},
  };
  for (const auto& [mount, text] : cases) {
    try {
      unmount(mount, "debug/x");
      // ADD_FAILURE does not return, so the second case is still tried.
      ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& failure) {
      EXPECT_EQ(failure.text(), text);
    }
  }
  EXPECT_EQ(runs(), 0);
}

TEST_F(FakeCargo, FailedQueryEndsWithItsRendering) {
  // Replaces the fixture's tool with a path that cannot be started. TearDown restores the variable
  // from before SetUp all the same.
  setenv("CARGO", (dir_ + "/does-not-exist").c_str(), 1);
  try {
    unmount(MountInfo{"target", std::nullopt}, "/abs/x");
    FAIL() << "no failure";
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.text(),
              "failed to read the workspace metadata: ProcessIo { code: 2, kind: NotFound, message: "
              "\"No such file or directory\" }");
  }
}

TEST_F(FakeCargo, LookupTranslatesOnlyWhatItFinds) {
  // The record views lists held in this object, so it must outlive the lookups.
  const auto record = artifact({"cdylib"}, {"/mnt/target/debug/libx.so"});
  const std::optional<MountInfo> mount = MountInfo{"/mnt/target", std::nullopt};
  // Neither a crate type without a file nor a missing mount needs the host directory, so the log
  // is still empty after both.
  EXPECT_EQ(host_file_for_crate_type(record, mount, "rlib"), std::nullopt);
  EXPECT_EQ(host_file_for_crate_type(record, std::nullopt, "cdylib"), "/mnt/target/debug/libx.so");
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(host_file_for_crate_type(record, mount, "cdylib"), "/host/target/debug/libx.so");
  EXPECT_EQ(host_file_for_crate_type(record, mount, "cdylib"), "/host/target/debug/libx.so");
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace velmoor
