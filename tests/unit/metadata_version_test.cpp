/*
 * Pins down what parse_semver, parse_version_req and parse_platform accept, what they store and
 * how they word their errors. Each parser takes the text and an output object, and returns
 * std::nullopt on success or a message on failure. Most tests walk a table and build a fresh
 * output object for each row, so no result leaks into the next. The tables of bad input check only
 * how the message quotes the text, while one later table compares messages whole, so rewording a
 * message means editing it there too. The last test covers cfg nesting depth.
 */
#include "metadata/version.h"

#include <gtest/gtest.h>

namespace velmoor {
namespace {

TEST(SemVer, ReadsEveryPart) {
  SemVer v;
  // Only the first hyphen starts the pre-release, so the one in `x-y` stays part of its
  // identifier. `05` is legal here because the leading-zero rule covers numeric pre-release
  // identifiers, not build metadata.
  ASSERT_EQ(parse_semver("1.22.333-rc.1.x-y+build.05.z", v), std::nullopt);
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 333u);
  EXPECT_EQ(v.pre, "rc.1.x-y");
  EXPECT_EQ(v.build, "build.05.z");

  // This is 2^64 - 1, the largest value that fits in 64 bits. The next number up is in the
  // rejected table below, so the two rows together fix the exact overflow boundary. Reusing v also
  // shows that a second parse replaces the earlier major.
  ASSERT_EQ(parse_semver("18446744073709551615.0.0", v), std::nullopt);
  EXPECT_EQ(v.major, 18446744073709551615u);
}

TEST(SemVer, AcceptsAndRejects) {
  // Edge cases worth keeping: `0.3.7` has a lone zero as a numeric identifier, which is not a
  // leading zero, and `1.0.0--` has a pre-release made of a single hyphen.
  const char* good[] = {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-0.3.7",
                        "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                        "1.0.0-alpha-a.b-c", "1.0.0+0001", "1.0.0--"};
  for (const char* text : good) {
    SemVer v;
    EXPECT_EQ(parse_semver(text, v), std::nullopt) << text;
  }
  // A version must be the entire string with all three parts, so surrounding spaces are refused,
  // unlike in a requirement. The last row ends in a two-byte UTF-8 letter, since identifiers are
  // limited to ASCII.
  const char* bad[] = {"",        "1",        "1.2",      "1.2.3.4",  "01.2.3",  "1.02.3",
                       "1.2.03",  "1.2.3-",   "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b",
                       "v1.2.3",  " 1.2.3",   "1.2.3 ",   "1.2.3-a_b", "1.2.x",  "-1.2.3",
                       "18446744073709551616.0.0", "1.2.3-\xc3\xa9"};
  for (const char* text : bad) {
    SemVer v;
    auto problem = parse_semver(text, v);
    // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
    // ends the whole test, so the remaining rows do not run.
    ASSERT_TRUE(problem.has_value()) << text;
    EXPECT_NE(problem->find(std::string("`") + text + "`"), std::string::npos) << *problem;
  }
}

TEST(SemVer, SaysWhatIsWrong) {
  SemVer v;
  EXPECT_EQ(parse_semver("1.2", v),
            "invalid semantic version `1.2`: expected `.` after the minor version number");
  EXPECT_EQ(parse_semver("1.02.3", v),
            "invalid semantic version `1.02.3`: the minor version number has a leading zero");
  EXPECT_EQ(parse_semver("1.2.3-01", v),
            "invalid semantic version `1.2.3-01`: numeric identifier with a leading zero in the pre-release");
}

TEST(VersionReq, ReadsComparators) {
  using Op = Comparator::Op;
  struct Case {
    const char* text;
    Op op;
    uint64_t major;
    // An empty optional means the part was not written, which differs from a written zero: `^1.0`
    // gives minor 0 and no patch.
    std::optional<uint64_t> minor, patch;
    const char* pre;
  };
  // A bare version means caret, not exact. A wildcard leaves its own part and those after it
  // empty, so `1.2.x` keeps major 1 and minor 2. For `*` the major is 0 merely as a filler, and
  // the operator is what tells it from a real 0. Spaces are allowed around the comparator and
  // after its operator, and build metadata is accepted without ending up in pre.
  const Case cases[] = {
      {"1.2", Op::kCaret, 1, 2, std::nullopt, ""},
      {"^1.0", Op::kCaret, 1, 0, std::nullopt, ""},
      {"~2.7.0", Op::kTilde, 2, 7, 0, ""},
      {"=1.2.3", Op::kExact, 1, 2, 3, ""},
      {">=1", Op::kGreaterEq, 1, std::nullopt, std::nullopt, ""},
      {"<2", Op::kLess, 2, std::nullopt, std::nullopt, ""},
      {">  3.1", Op::kGreater, 3, 1, std::nullopt, ""},
      {"<=4.0.0-beta.2", Op::kLessEq, 4, 0, 0, "beta.2"},
      {"1.*", Op::kWildcard, 1, std::nullopt, std::nullopt, ""},
      {"1.2.x", Op::kWildcard, 1, 2, std::nullopt, ""},
      {"*", Op::kWildcard, 0, std::nullopt, std::nullopt, ""},
      {"  1.0.0+meta  ", Op::kCaret, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    VersionReq req;
    ASSERT_EQ(parse_version_req(c.text, req), std::nullopt) << c.text;
    // Stops before the index below could read past the end of an empty list.
    ASSERT_EQ(req.comparators.size(), 1u) << c.text;
    const Comparator& got = req.comparators[0];
    EXPECT_EQ(got.op, c.op) << c.text;
    EXPECT_EQ(got.major, c.major) << c.text;
    EXPECT_EQ(got.minor, c.minor) << c.text;
    EXPECT_EQ(got.patch, c.patch) << c.text;
    EXPECT_EQ(got.pre, c.pre) << c.text;
  }

  VersionReq list;
  // Spaces may stand on either side of a comma, and comparators keep their written order, so index
  // 1 is `<0.5` and index 2 is `~0.4.2`.
  ASSERT_EQ(parse_version_req(">=0.4, <0.5 ,~0.4.2", list), std::nullopt);
  ASSERT_EQ(list.comparators.size(), 3u);
  EXPECT_EQ(list.comparators[1].op, Op::kLess);
  EXPECT_EQ(list.comparators[2].patch, 2u);
}

TEST(VersionReq, RejectsMalformed) {
  // Commas are the sole separator, so `>=1 <2` fails, and neither a leading, a trailing nor a
  // doubled comma is tolerated. A wildcard may be followed only by another wildcard, and a bare
  // `*` cannot be combined with other comparators.
  const char* bad[] = {"",      "  ",       "abc",     "^",        "1..2",   "1.2.3.4", ">=1,",
                       ",1",    "1, ,2",    ">=1 <2",  "01",       "1.02",   "1.*.3",   "*.1",
                       "1.2-a", "1.2.3-",   "~>1.2",   "*, <2",    "1.2.3-01", "=>1",   "1.x.1",
                       "1.2.3+", "1.2.3 4"};
  for (const char* text : bad) {
    VersionReq req;
    auto problem = parse_version_req(text, req);
    ASSERT_TRUE(problem.has_value()) << "accepted `" << text << "`";
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // reason after the colon is left unchecked here.
    EXPECT_EQ(problem->rfind(std::string("invalid version requirement `") + text + "`: ", 0), 0u)
        << *problem;
  }
}

TEST(Platform, NamesAndCfgExpressions) {
  struct Case {
    const char* text;
    bool is_cfg;
  };
  // Text without the cfg wrapper is taken as a plain target name, dots included. Inside cfg, a
  // trailing comma and an empty `all()` are fine, and a comma or parenthesis within quotes does
  // not end the string.
  const Case good[] = {
      {"x86_64-pc-windows-msvc", false},
      {"wasm32-unknown-unknown", false},
      {"thumbv7em-none-eabihf.json", false},
      {"cfg(unix)", true},
      {"cfg(target_os = \"linux\")", true},
      {"cfg(all(target_os = \"linux\", not(target_env = \"musl\")))", true},
      {"cfg(any(windows, target_arch=\"x86\",))", true},
      {"cfg(all())", true},
      {"cfg( not ( unix ) )", true},
      {"cfg(feature = \"a b,c)\")", true},
      {"cfg(all)", true},  // a plain name that happens to be spelled "all"
  };
  for (const Case& c : good) {
    PlatformSpec spec;
    ASSERT_EQ(parse_platform(c.text, spec), std::nullopt) << c.text;
    EXPECT_EQ(spec.is_cfg, c.is_cfg) << c.text;
    // The text is stored exactly as given, with the `cfg(` wrapper and inner spaces kept.
    EXPECT_EQ(spec.text, c.text);
  }

  // Spaces are free inside the parentheses but refused outside them. A trailing comma is allowed,
  // yet an empty item between two commas is not, and `not` takes exactly one argument.
  const char* bad[] = {"",
                       "cfg()",
                       "cfg(unix",
                       "cfg(unix))",
                       "cfg(unix windows)",
                       "cfg(not(unix, windows))",
                       "cfg(not())",
                       "cfg(all(unix)",
                       "cfg(target_os = linux)",
                       "cfg(target_os = \"linux)",
                       "cfg(1abc)",
                       "cfg(a = \"b\" = \"c\")",
                       " cfg(unix)",
                       "cfg(unix) ",
                       "x86 64",
                       "a/b",
                       "cfg(any(unix,,windows))"};
  for (const char* text : bad) {
    PlatformSpec spec;
    auto problem = parse_platform(text, spec);
    ASSERT_TRUE(problem.has_value()) << "accepted `" << text << "`";
    EXPECT_EQ(problem->rfind(std::string("invalid platform specification `") + text + "`: ", 0), 0u)
        << *problem;
  }
}

// Every reason each parser gives, compared whole.
TEST(SmallLanguages, EveryFailureInFull) {
  // Unscoped so that the rows can name the parser without a qualifier.
  enum Parser { kSemVer, kReq, kPlatform };
  struct Case {
    Parser parser;
    std::string text;
    std::string message;
  };
  const std::string semver = "invalid semantic version ";
  const std::string req = "invalid version requirement ";
  const std::string platform = "invalid platform specification ";
  // Some messages depend on how the wrapper is recognised. `cfg(unix` lacks the closing
  // parenthesis, so it is read as a target name and `(` is the offending character. In
  // `cfg(all(unix)` the last parenthesis closes the wrapper, leaving `all(unix`, hence the
  // end-of-input message. The control-character row expects the raw byte in the quoted input but a
  // description in the reason. The final row has `{}` in its input, which must be echoed literally
  // and not treated as a format placeholder.
  const Case cases[] = {
      {kSemVer, "", semver + "``: unexpected end of input, expected the major version number"},
      {kSemVer, "v1.2.3", semver + "`v1.2.3`: unexpected character `v`, expected the major version number"},
      {kSemVer, "1", semver + "`1`: expected `.` after the major version number"},
      {kSemVer, "1.2", semver + "`1.2`: expected `.` after the minor version number"},
      {kSemVer, "1.2.", semver + "`1.2.`: unexpected end of input, expected the patch version number"},
      {kSemVer, "01.2.3", semver + "`01.2.3`: the major version number has a leading zero"},
      {kSemVer, "1.2.03", semver + "`1.2.03`: the patch version number has a leading zero"},
      {kSemVer, "1.18446744073709551616.0",
       semver + "`1.18446744073709551616.0`: the minor version number is too large"},
      {kSemVer, "1.2.3-", semver + "`1.2.3-`: empty identifier in the pre-release"},
      {kSemVer, "1.2.3+a..b", semver + "`1.2.3+a..b`: empty identifier in the build metadata"},
      {kSemVer, "1.2.3-rc.01", semver + "`1.2.3-rc.01`: numeric identifier with a leading zero in the pre-release"},
      {kSemVer, "1.2.3 ", semver + "`1.2.3 `: unexpected character ` ` after the version"},
      {kSemVer, "1.2.3\x01",
       semver + "`1.2.3\x01`: unexpected character a non-printable or non-ASCII character after the version"},

      {kReq, "", req + "``: empty version requirement"},
      {kReq, "  ", req + "`  `: empty version requirement"},
      {kReq, "^", req + "`^`: unexpected end of input, expected the major version number"},
      {kReq, "abc", req + "`abc`: unexpected character `a`, expected the major version number"},
      {kReq, "1..2", req + "`1..2`: unexpected character `.`, expected the minor version number"},
      {kReq, "01", req + "`01`: the major version number has a leading zero"},
      {kReq, "99999999999999999999", req + "`99999999999999999999`: the major version number is too large"},
      {kReq, "1.*.3", req + "`1.*.3`: the patch version number follows a wildcard"},
      {kReq, "1.x.a", req + "`1.x.a`: expected a wildcard after a wildcard"},
      {kReq, "1.2-a", req + "`1.2-a`: a pre-release needs a full major.minor.patch version"},
      {kReq, "1.2.3-01", req + "`1.2.3-01`: numeric identifier with a leading zero in the pre-release"},
      {kReq, "1.2.3+", req + "`1.2.3+`: empty identifier in the build metadata"},
      {kReq, "1.2.3.4", req + "`1.2.3.4`: too many version parts"},
      {kReq, ">=1 <2", req + "`>=1 <2`: unexpected character `<`, expected `,` between comparators"},
      {kReq, ">=1, ", req + "`>=1, `: expected a comparator after `,`"},
      {kReq, "*, <2", req + "`*, <2`: a wildcard `*` must be the only comparator"},

      {kPlatform, "", platform + "``: empty target name"},
      {kPlatform, "x86 64", platform + "`x86 64`: unexpected character ` ` in target name"},
      {kPlatform, "cfg(unix", platform + "`cfg(unix`: unexpected character `(` in target name"},
      {kPlatform, "cfg( )", platform + "`cfg( )`: unexpected end of input, expected a cfg name"},
      {kPlatform, "cfg(1abc)", platform + "`cfg(1abc)`: unexpected character `1`, expected a cfg name"},
      {kPlatform, "cfg(unix windows)",
       platform + "`cfg(unix windows)`: unexpected character `w` after the cfg expression"},
      {kPlatform, "cfg(all(unix)", platform + "`cfg(all(unix)`: unexpected end of input, expected `)` closing `all(`"},
      {kPlatform, "cfg(any(unix windows))",
       platform + "`cfg(any(unix windows))`: unexpected character `w` in `any(...)`, expected `,` or `)`"},
      {kPlatform, "cfg(not(unix, windows))",
       platform + "`cfg(not(unix, windows))`: `not(...)` takes exactly one cfg expression"},
      {kPlatform, "cfg(target_os = linux)",
       platform + "`cfg(target_os = linux)`: expected a string in double quotes after `target_os =`"},
      {kPlatform, "cfg(target_os = \"linux)",
       platform + "`cfg(target_os = \"linux)`: unterminated string in cfg expression"},
      {kPlatform, "cfg(a = \"{}\" {})", platform + "`cfg(a = \"{}\" {})`: unexpected character `{` after the cfg expression"},
  };
  for (const Case& c : cases) {
    SemVer version;
    VersionReq requirement;
    PlatformSpec spec;
    // Whatever is neither kSemVer nor kReq goes to parse_platform, so a new Parser value needs its
    // own branch here.
    const std::optional<std::string> problem = c.parser == kSemVer ? parse_semver(c.text, version)
                                               : c.parser == kReq  ? parse_version_req(c.text, requirement)
                                                                   : parse_platform(c.text, spec);
    // Comparing the optional directly makes a wrongly accepted input fail without a dereference,
    // and EXPECT lets the other rows still run.
    EXPECT_EQ(problem, c.message) << c.text;
  }
}

TEST(Platform, DeepNestingIsRefusedNotOverflowed) {
  // The parentheses balance, so depth is the one thing wrong with this input. A parser that
  // recursed once per level without a limit could exhaust the stack at 100000 levels and crash
  // instead of returning an error.
  std::string deep = "cfg(";
  for (int i = 0; i < 100000; ++i) deep += "not(";
  deep += "unix";
  for (int i = 0; i < 100000; ++i) deep += ")";
  deep += ")";
  PlatformSpec spec;
  auto problem = parse_platform(deep, spec);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("nested too deeply"), std::string::npos);
  // The input is echoed in full however long it is: 4 + 400000 + 4 + 100000 + 1 = 500009
  // characters here.
  EXPECT_EQ(*problem, "invalid platform specification `" + deep + "`: cfg expression nested too deeply");

  // Fifty levels must still parse, so the limit has to lie somewhere between this and the depth
  // above. Its exact value is not fixed by this test.
  std::string fine = "cfg(";
  for (int i = 0; i < 50; ++i) fine += "any(";
  fine += "unix";
  for (int i = 0; i < 50; ++i) fine += ")";
  fine += ")";
  EXPECT_EQ(parse_platform(fine, spec), std::nullopt);
}

}  // namespace
}  // namespace velmoor
