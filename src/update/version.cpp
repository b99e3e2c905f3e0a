/*
 * Parses semantic version texts into Version records and orders them. parse_version_text trims the
 * text and drops leading "v"/"V" before a one-pass Parser reads it. The Parser moves one cursor
 * across the text and reads three dot-separated numbers, then an optional "-" pre-release list and
 * an optional "+" build list. It rejects any leftover character and names the part being read.
 * compare_versions orders by numbers, then by whether a pre-release exists, then by the
 * pre-release and build lists identifier by identifier.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "util/text.hpp"

namespace brimlow::update {
namespace {

// Order matters: dot() names the missing part by adding one to the enumerator it was given.
enum class Position { kMajor, kMinor, kPatch, kPre, kBuild };

std::string_view position_name(Position p) {
  switch (p) {
    case Position::kMajor: return "major version number";
    case Position::kMinor: return "minor version number";
    case Position::kPatch: return "patch version number";
    case Position::kPre: return "pre-release identifier";
    case Position::kBuild: return "build metadata";
  }
  // Reached only for a value outside the five enumerators.
  return "";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Anything else ends an identifier segment, so "1.0.0-a_b" stops at '_'.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Each helper advances the shared cursor pos_. It is never reset, so a Parser parses once.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Version, std::string> parse() {
    if (s_.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    auto major = number(Position::kMajor);
    if (!major) return std::unexpected(major.error());
    v.major = *major;
    if (auto e = dot(Position::kMajor)) return std::unexpected(*e);
    auto minor = number(Position::kMinor);
    if (!minor) return std::unexpected(minor.error());
    v.minor = *minor;
    if (auto e = dot(Position::kMinor)) return std::unexpected(*e);
    auto patch = number(Position::kPatch);
    if (!patch) return std::unexpected(patch.error());
    v.patch = *patch;
    // Lets a trailing stray character name the last part read: "1.2.3x" gives "unexpected
    // character 'x' after patch version number".
    Position last = Position::kPatch;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      ++pos_;
      auto pre = identifiers(Position::kPre);
      if (!pre) return std::unexpected(pre.error());
      v.pre = *pre;
      last = Position::kPre;
    }
    if (pos_ < s_.size() && s_[pos_] == '+') {
      ++pos_;
      auto build = identifiers(Position::kBuild);
      if (!build) return std::unexpected(build.error());
      v.build = *build;
      last = Position::kBuild;
    }
    if (pos_ < s_.size()) {
      return std::unexpected(
          fmt::format("unexpected character {} after {}", char_at(pos_), position_name(last)));
    }
    return v;
  }

 private:
  // Decodes the whole UTF-8 character so the message shows it rather than its first byte. An
  // invalid byte is shown by its own value.
  std::string char_at(std::size_t pos) const {
    auto d = util::decode_utf8(s_, pos);
    return util::quote_char(d ? d->c : static_cast<unsigned char>(s_[pos]));
  }

  std::string end_error(Position p) const {
    return fmt::format("unexpected end of input while parsing {}", position_name(p));
  }

  std::expected<std::uint64_t, std::string> number(Position p) {
    if (pos_ >= s_.size()) return std::unexpected(end_error(p));
    if (!is_digit(s_[pos_])) {
      return std::unexpected(
          fmt::format("unexpected character {} while parsing {}", char_at(pos_), position_name(p)));
    }
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (pos_ < s_.size() && is_digit(s_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Tests before multiplying whether value * 10 + digit would exceed 2^64-1. With value
      // 1844674407370955161, digit 5 fits exactly while digit 6 overflows. The loop keeps
      // consuming the whole run either way.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    // Checked before overflow, so "00" reports the leading zero. A lone "0" is allowed.
    if (s_[start] == '0' && pos_ - start > 1) {
      return std::unexpected(fmt::format("invalid leading zero in {}", position_name(p)));
    }
    if (overflow) {
      return std::unexpected(
          fmt::format("value of {} exceeds the largest unsigned 64-bit number", position_name(p)));
    }
    return value;
  }

  std::optional<std::string> dot(Position after) {
    if (pos_ >= s_.size()) {
      // At end of input the next part is the missing one: "1" gives "unexpected end of input while
      // parsing minor version number".
      return end_error(static_cast<Position>(static_cast<int>(after) + 1));
    }
    if (s_[pos_] != '.') {
      return fmt::format("unexpected character {} after {}", char_at(pos_), position_name(after));
    }
    ++pos_;
    return std::nullopt;
  }

  // Reads dot-separated segments and returns them as one string, separators included. It stops at
  // the first character that is neither an identifier character nor a dot.
  std::expected<std::string, std::string> identifiers(Position p) {
    const std::size_t start = pos_;
    while (true) {
      const std::size_t seg = pos_;
      while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
      if (pos_ == seg) {
        // Tells an empty segment ("1.0.0-", "1.0.0-a..b", "1.0.0-+b") from a segment starting with
        // a character identifiers never contain.
        const bool separator = pos_ >= s_.size() || s_[pos_] == '.' || s_[pos_] == '+';
        if (separator) {
          return std::unexpected(fmt::format("empty identifier segment in {}", position_name(p)));
        }
        return std::unexpected(fmt::format("unexpected character {} while parsing {}",
                                           char_at(pos_), position_name(p)));
      }
      const std::string_view id = s_.substr(seg, pos_ - seg);
      // Only numeric pre-release identifiers reject a leading zero: "01" fails, "0a" passes, and
      // build "001" passes.
      if (p == Position::kPre && id.size() > 1 && id[0] == '0' &&
          std::all_of(id.begin(), id.end(), is_digit)) {
        return std::unexpected(fmt::format("invalid leading zero in {}", position_name(p)));
      }
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  // An empty list has no segments, so it ranks below every non-empty one. Otherwise n dots give
  // n+1 parts.
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Numeric identifiers by value (then fewer leading zeros first), others in ASCII order,
// numeric below alphanumeric.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto strip = [](std::string_view s) {
      const auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    const auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // Same value, fewer leading zeros first: "1" < "01". Only build lists can hold such zeros.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(std::string_view a, std::string_view b) {
  const auto la = split_dots(a), lb = split_dots(b);
  // The first differing identifier decides. Otherwise the shorter list is lower: "alpha" <
  // "alpha.1".
  for (std::size_t i = 0; i < la.size() && i < lb.size(); ++i) {
    if (auto c = compare_identifier(la[i], lb[i]); c != 0) return c;
  }
  return la.size() <=> lb.size();
}

}  // namespace

// The result drops any input white space and "v" prefix, so it can differ from the parsed text.
std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks higher: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Two empty pre-release lists compare equal here, leaving the decision to the build lists.
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

std::expected<Version, std::string> parse_version_text(std::string_view text) {
  std::string_view rest = util::trim(text);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  auto parsed = Parser(rest).parse();
  if (!parsed) {
    return std::unexpected(fmt::format("bad version {}: {}", util::quote(text), parsed.error()));
  }
  return parsed;
}

}  // namespace brimlow::update
