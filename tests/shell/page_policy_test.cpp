// The pages' rules without a display: served policy, capability patterns and the URL scope.

#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

namespace brimlow::shell {
namespace {

// The digests are appended, in order, to the script-src directive only. Other directives and their
// separators are left as they were, and a policy made of script-src alone works too.
TEST(PagePolicyTest, DigestsJoinTheScriptSources) {
  const std::string_view digests[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(
      policy_with_digests("default-src 'self'; script-src 'self'; object-src 'none'", digests),
      "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'");
  EXPECT_EQ(policy_with_digests("script-src 'self'", digests),
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // A look-alike directive name is left alone.
  EXPECT_EQ(policy_with_digests("script-src-elem 'self'", digests), "script-src-elem 'self'");
}

// Window patterns mix exact labels with one trailing-* pattern. The URL scope admits the bare
// origin and everything under "/".
Capability capability() {
  Capability c;
  c.windows = {"editor", "main", "overlay-*"};
  c.permissions = {"window.set_focus", "opener.open_url"};
  c.open_url_scope = {"https://brimlow.app", "https://brimlow.app/*"};
  return c;
}

// Labels are matched exactly and case-sensitively. "overlay-*" needs the hyphen but allows nothing
// after it. An operation missing from the permissions is refused even for a matching label.
TEST(PagePolicyTest, OperationsAreGrantedByLabelPattern) {
  struct Case {
    const char* label;
    const char* operation;
    bool granted;
  } cases[] = {
      {"main", "window.set_focus", true},     {"overlay-65537", "window.set_focus", true},
      {"overlay-", "window.set_focus", true}, {"overlay", "window.set_focus", false},
      {"Main", "window.set_focus", false},    {"main ", "window.set_focus", false},
      {"share", "window.set_focus", false},   {"main", "dialog.open_folder", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_granted(capability(), c.label, c.operation), c.granted)
        << c.label << " " << c.operation;
  }
}

TEST(PagePolicyTest, OnlyTheSiteMayBeOpened) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://brimlow.app", true},
      {"https://brimlow.app/", true},
      {"https://brimlow.app/download?x=1#top", true},
      {"https://BRIMLOW.app/docs", true},
      {"https://brimlow.app:443/docs", true},
      {"https://brimlow.app:8443/docs", false},
      {"http://brimlow.app/", false},
      {"https://user@brimlow.app/", false},
      {"https://brimlow.app@evil.example/", false},
      {"https://brimlow.app.evil.example/", false},
      {"https://evil.example/brimlow.app", false},
      {"https://evil.example\\@brimlow.app/", false},
      {"https://brimlow.app /", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"brimlow.app", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(capability(), c.url), c.allowed) << c.url;
}

// A pattern without "*" matches its URL whole, so a deeper path, a longer last segment and even a
// query are refused.
TEST(PagePolicyTest, ExactPatternAdmitsOnlyItsPage) {
  Capability c;
  c.open_url_scope = {"https://brimlow.app/help"};
  EXPECT_TRUE(url_in_scope(c, "https://brimlow.app/help"));
  EXPECT_FALSE(url_in_scope(c, "https://brimlow.app/help/more"));
  EXPECT_FALSE(url_in_scope(c, "https://brimlow.app/helpdesk"));
  EXPECT_FALSE(url_in_scope(c, "https://brimlow.app/help?x"));
}

}  // namespace
}  // namespace brimlow::shell
