/*
 * Tests the version parser and its ordering. parse_version_text trims surrounding whitespace,
 * including non-ASCII spaces, and any run of leading 'v' or 'V', then returns the canonical text.
 * Refusals come back as a "bad version" message that quotes the input with escapes and names the
 * fault. The comparison test walks a ranked list through the order operators, covering
 * pre-release, release and build parts.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace brimlow::update {
namespace {

TEST(ParseVersionText, AcceptsAndCanonicalises) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"1.2.1", "1.2.1"},
      {" V1.3.0 ", "1.3.0"},
      {"vV2.0.0", "2.0.0"},
      {"\u00a01.0.0-rc.1+build.007\u3000", "1.0.0-rc.1+build.007"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.0.0-0a.x-y", "1.0.0-0a.x-y"},
  };
  // Each input must parse, and its text() must equal the canonical form, with no prefix or padding
  // left.
  for (const auto& c : cases) {
    auto v = parse_version_text(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->text(), c.canonical);
  }
}

// Each message repeats the input as given, not as trimmed, followed by the parser's own reason.
TEST(ParseVersionText, RefusesWithNamedFault) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1.3", "bad version \"1.3\": unexpected end of input while parsing patch version number"},
      {"01.2.3", "bad version \"01.2.3\": invalid leading zero in major version number"},
      {"", "bad version \"\": empty string, expected a semver version"},
      {" v ", "bad version \" v \": empty string, expected a semver version"},
      {"1.x.3",
       "bad version \"1.x.3\": unexpected character 'x' while parsing minor version number"},
      {"1.2.3x", "bad version \"1.2.3x\": unexpected character 'x' after patch version number"},
      {"1.2.3-a..b",
       "bad version \"1.2.3-a..b\": empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "bad version \"1.2.3-01\": invalid leading zero in pre-release identifier"},
      {"1.2.3+", "bad version \"1.2.3+\": empty identifier segment in build metadata"},
      {"18446744073709551616.0.0",
       "bad version \"18446744073709551616.0.0\": value of major version number exceeds the "
       "largest "
       "unsigned 64-bit number"},
      {"1.2.\"\n",
       "bad version \"1.2.\\\"\\n\": unexpected character '\"' while parsing patch version number"},
  };
  for (const auto& c : cases) {
    auto v = parse_version_text(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
  // A string_view with an explicit length of 3 keeps the NUL byte, which the message writes as \0.
  auto nul = parse_version_text(std::string_view("1.\0", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(),
            "bad version \"1.\\0\": unexpected character '\\0' while parsing minor version number");
}

// Build metadata decides between versions that have equal precedence: the list asserts 1.0.0 <
// 1.0.0+1 < 1.0.0+01 < 1.0.0+2, while pre-release versions still rank below the release.
TEST(CompareVersions, FollowsPrecedenceThenBuild) {
  // Each version ranks strictly above the one before it.
  const char* ordered[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+1",      "1.0.0+01",      "1.0.0+2",          "1.0.0+2.a",
      "1.0.0+b",      "1.2.1",         "1.2.1+b",          "1.3.0-beta",
      "1.3.0",        "10.0.0",
  };
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    auto lower = parse_version_text(ordered[i - 1]);
    auto higher = parse_version_text(ordered[i]);
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(*lower < *higher) << ordered[i - 1] << " < " << ordered[i];
    EXPECT_TRUE(*higher > *lower) << ordered[i] << " > " << ordered[i - 1];
  }
  // A 'v' prefix does not affect equality.
  EXPECT_TRUE(*parse_version_text("v1.2.1") == *parse_version_text("1.2.1"));
}

}  // namespace
}  // namespace brimlow::update
