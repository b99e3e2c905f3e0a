// The version manifest as the check reads it, the progress rule, and the status record.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "product.hpp"
#include "update/update.hpp"
#include "update/update_manifest.hpp"
#include "update/version.hpp"

namespace brimlow::update {
namespace {

// The version text a manifest gives after decoding and parsing, or the start of the failure.
std::string read_manifest(std::string_view body) {
  // Decode failures get an "invalid: " prefix, version parse failures come back bare, and success
  // gives the normalised text, so one string shows which stage decided.
  auto text = decode_version_manifest(body);
  if (!text) return "invalid: " + text.error();
  auto version = parse_version_text(*text);
  if (!version) return version.error();
  return version->text();
}

// Only the top-level "version" of an object counts, and a nested one is ignored; a list of exactly
// one element also works. Duplicate keys, trailing data, a byte-order mark, a bare string and a
// key in other case are all refused.
TEST(VersionManifest, DecodesStrictlyAndParsesTheVersion) {
  struct Case {
    std::string_view body;
    const char* outcome;
  } cases[] = {
      {R"({"version":" V1.3.0 ","notes":"x","platforms":{}})", "1.3.0"},
      {R"( { "version" : "v2.0.0-rc.1" } )", "2.0.0-rc.1"},
      {R"(["1.3.0"])", "1.3.0"},
      {R"({"nested":{"version":"0.1.0"},"version":"1.4.0"})", "1.4.0"},
      {R"({"version":"1.3.0","version":"1.4.0"})", R"(invalid: it has "version" twice)"},
      {R"({"version":"1.3.0"} x)", "invalid: it is not JSON"},
      {R"({"version":"1.3.0"}{})", "invalid: it is not JSON"},
      {"\xEF\xBB\xBF{\"version\":\"1.3.0\"}", "invalid: it begins with a byte-order mark"},
      {R"({"Version":"1.3.0"})", R"(invalid: it has no "version")"},
      {R"({"version":130})", R"(invalid: its "version" is not a text)"},
      {R"(["1.3.0","1.4.0"])", "invalid: it is a list that is not one version"},
      {R"([])", "invalid: it is a list that is not one version"},
      {R"("1.3.0")", "invalid: it is not a JSON object"},
      {R"({"version":"1.3"})",
       "bad version \"1.3\": unexpected end of input while parsing patch version number"},
      {R"({"version":"01.2.3"})",
       "bad version \"01.2.3\": invalid leading zero in major version number"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest(c.body), c.outcome) << c.body;
}

// Each case feeds its chunks to a new rule and collects the running totals the rule reports.
TEST(ProgressRule, ReportsOncePer262144Bytes) {
  struct Case {
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint64_t> reports;
  } cases[] = {
      {{262'144}, {262'144}},
      {{262'143, 1, 262'143}, {262'144}},
      {{100'000, 100'000, 100'000, 100'000, 100'000, 100'000, 100'000, 100'000, 100'000},
       {300'000, 600'000, 900'000}},
      {{200'000}, {}},
      {{1'000'000, 10}, {1'000'000}},
  };
  // A report is the running total at the first add that crosses a new multiple of 262144. Nine
  // chunks of 100,000 report at 300,000, 600,000 and 900,000. One add of 1,000,000 crosses three
  // multiples yet reports once, and the next 10 bytes, reaching 1,000,010, stay below 1,048,576.
  for (const auto& c : cases) {
    ProgressRule rule;
    std::vector<std::uint64_t> reports;
    for (auto n : c.chunks) {
      if (auto r = rule.add(n)) reports.push_back(*r);
    }
    EXPECT_EQ(reports, c.reports);
  }
}

TEST(UpdateStatusJson, WritesEachPhaseInTheirKeyOrder) {
  struct Case {
    UpdatePhase phase;
    const char* json;
  } cases[] = {
      {PhaseIdle{}, R"({"phase":"idle"})"},
      {PhaseChecking{}, R"({"phase":"checking"})"},
      {PhaseInstalling{524'288, 0}, R"({"phase":"installing","received":524288,"total":0})"},
      {PhaseFailed{"say \"no\"\nthen\t\x01"},
       R"({"phase":"failed","error":"say \"no\"\nthen\t\u0001"})"},
  };
  for (const auto& c : cases) {
    UpdateStatus status{"1.2.1", "1.3.0", 1700000000, c.phase, true};
    EXPECT_EQ(
        write_update_status_json(status),
        std::string(
            R"({"currentVersion":"1.2.1","available":"1.3.0","checkedAt":1700000000,"phase":)") +
            c.json + R"(,"justUpdated":true})");
  }
}

// A check is due once 86,400 seconds have passed since the stored time. A stored 0 is due, while a
// stored time in the future or a negative now is not.
TEST(BackgroundCheck, RunsADayAfterTheLastStoredCheck) {
  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(background_check_due(now, 0));
  EXPECT_FALSE(background_check_due(now, now - 86'399));
  EXPECT_TRUE(background_check_due(now, now - 86'400));
  EXPECT_FALSE(background_check_due(now, now + 5));  // the clock was set back
  EXPECT_FALSE(background_check_due(-1, 0));
}

TEST(DownloadPage, PagesAndProgramNameTheSameAddressOnTheSite) {
  // BRIMLOW_WEB_API names a file of the web site's code. Its DOWNLOAD_URL line must hold the
  // program's download address, and that address must lie under the site address.
  std::ifstream in(BRIMLOW_WEB_API);
  const std::string api((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(api.find("DOWNLOAD_URL = '" + std::string(kDownloadPageUrl) + "'"), std::string::npos);
  EXPECT_TRUE(kDownloadPageUrl.starts_with(std::string(kSiteUrl) + "/"));
}

}  // namespace
}  // namespace brimlow::update
