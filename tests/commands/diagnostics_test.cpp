// Debug lines from the pages, the debug switch and the platform facts.

#include <cstdlib>
#include <optional>

#include "commands/command_fixture.hpp"
#include "support/scoped_env.hpp"

namespace brimlow::commands::test {
namespace {

using brimlow::test::ScopedEnv;

class Diagnostics : public CommandTest {};

// Only whether BRIMLOW_DEBUG is set matters: unset reports enabled false, and set even to an empty
// value reports true.
TEST_F(Diagnostics, DebugSwitchIsTheVariablesPresence) {
  {
    ScopedEnv off("BRIMLOW_DEBUG", nullptr);
    EXPECT_EQ(call("debug_options").json,
              R"({"enabled":false,"dumpDir":null,"autoSelect":null,"autoAction":null})");
  }
  ScopedEnv empty("BRIMLOW_DEBUG", "");
  EXPECT_EQ(call("debug_options").json,
            R"({"enabled":true,"dumpDir":null,"autoSelect":null,"autoAction":null})");
}

TEST_F(Diagnostics, PageLinesAreWrittenOnlyWhenOnAndStayOneLine) {
  // The message carries a newline, a forged log prefix and a terminal escape, to show that page
  // text cannot break or fake log lines.
  const nlohmann::json args{{"message", "step 1\n[brimlow] forged\x1b[2J"}};
  {
    ScopedEnv off("BRIMLOW_DEBUG", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("debug_log", args).json, "null");
    // With the switch off, the command still answers null but writes nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  ScopedEnv on("BRIMLOW_DEBUG", "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("debug_log", args).json, "null");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[brimlow] [ui] step 1\\n[brimlow] forged\\u{1b}[2J\n");
}

TEST_F(Diagnostics, PlatformInfoTellsTheSessionKind) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  // Wayland is reported when XDG_SESSION_TYPE is wayland or WAYLAND_DISPLAY is set and non-empty;
  // for example, x11 with wayland-0 gives true, while an empty display with no type gives false.
  for (const Case& c :
       {Case{"x11", nullptr, false}, Case{nullptr, nullptr, false}, Case{"wayland", nullptr, true},
        Case{"x11", "wayland-0", true}, Case{nullptr, "", false}}) {
    ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(call("platform_info").json,
              std::string(
                  R"({"os":"linux","screenPermission":true,"micPermission":"unknown","wayland":)") +
                  (c.wayland ? "true" : "false") + R"(,"installIssue":null})")
        << (c.session_type ? c.session_type : "-") << " "
        << (c.wayland_display ? c.wayland_display : "-");
  }
  // The permission commands answer fixed values here: granted for the request, and null for the
  // settings openers.
  EXPECT_EQ(call("request_screen_permission").json, "true");
  EXPECT_EQ(call("open_screen_permission_settings").json, "null");
  EXPECT_EQ(call("open_mic_permission_settings").json, "null");
}

}  // namespace
}  // namespace brimlow::commands::test
