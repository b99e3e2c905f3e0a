#pragma once
// Semantic versions (2.0.0 grammar) as the update check and the setup step read them.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brimlow::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // dot-separated identifiers, empty when none

  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Precedence of the standard, then the build part as a last tie-breaker (so 1.2.1+b is newer
// than 1.2.1): an update with only new build metadata still reaches users.
std::strong_ordering compare_versions(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare_versions(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare_versions(a, b) > 0; }
inline bool operator==(const Version& a, const Version& b) { return compare_versions(a, b) == 0; }

// Trims white space, drops any leading "v"/"V", then parses. The error reads
// "bad version \"<text as given>\": <what is wrong>".
std::expected<Version, std::string> parse_version_text(std::string_view text);

}  // namespace brimlow::update
