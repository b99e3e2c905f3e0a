/*
 * Checks how a program path and its arguments are written into the Exec line of a desktop entry,
 * and how an XDG autostart entry is enabled and disabled. read_back parses an entry the way a
 * desktop environment would, with GLib's key-file and shell-quoting parsers, so each quoted value
 * is checked by recovering the original argv. XdgAutostartTest points XDG_CONFIG_HOME and HOME
 * into a fresh temporary folder before each test and deletes it afterwards, so the entries land
 * there.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/autostart/autostart.hpp"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

// How a desktop environment reads Exec back: the key file unescapes the string, the shell rules
// undo the quotes, and "%%" becomes "%".
std::vector<std::string> read_back(const std::string& entry_text) {
  // Any failure to load the entry, find Exec or parse it leaves the vector empty, so the
  // comparison against the expected argv fails.
  std::vector<std::string> argv;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE,
                                nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** parsed = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
      for (gchar** arg = parsed; *arg; ++arg) {
        std::string text = *arg;
        for (std::size_t at = text.find("%%"); at != std::string::npos;
             at = text.find("%%", at + 1)) {
          text.erase(at, 1);
        }
        argv.push_back(text);
      }
      g_strfreev(parsed);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

TEST(DesktopEntry, ExecValueQuotesWhatTheRulesReserve) {
  const std::vector<std::string> minimized{"--minimized"};
  // Two layers of escaping meet: inside double quotes a backslash goes before each quote, dollar,
  // backtick or backslash, and key-file escaping then doubles every backslash, so one backslash in
  // the path becomes four in the file; a percent sign is doubled without quoting, a newline is
  // written as the key-file escape, a space, apostrophe or semicolon only brings in the quotes,
  // and non-ASCII UTF-8 stays bare.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/brimlow", "/usr/bin/brimlow --minimized"},
      {"/opt/My Apps/brimlow", "\"/opt/My Apps/brimlow\" --minimized"},
      {"/opt/a\"b$c`d/brimlow", "\"/opt/a\\\\\"b\\\\$c\\\\`d/brimlow\" --minimized"},
      {"/opt/back\\slash/brimlow", "\"/opt/back\\\\\\\\slash/brimlow\" --minimized"},
      {"/opt/100%/brimlow", "/opt/100%%/brimlow --minimized"},
      {"/opt/new\nline/brimlow", "\"/opt/new\\nline/brimlow\" --minimized"},
      {"/opt/it's;here/brimlow", "\"/opt/it's;here/brimlow\" --minimized"},
      {"/opt/caf\xc3\xa9/brimlow", "/opt/caf\xc3\xa9/brimlow --minimized"},
  };
  for (const auto& [program, expected] : cases) {
    SCOPED_TRACE(program);
    auto exec = desktop_exec_value(program, minimized);
    ASSERT_TRUE(exec.has_value()) << exec.error();
    EXPECT_EQ(*exec, expected);
    auto text = desktop_entry_text({"com.brimlow", "Brimlow", program, minimized});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(read_back(*text), (std::vector<std::string>{program, "--minimized"}));
  }

  // A control character and a byte that is not valid UTF-8 have no written form here, and
  // desktop_exec_value refuses them with a fixed message prefix.
  for (const std::string program : {"/opt/bell\x07/brimlow", "/opt/\xff/brimlow"}) {
    auto exec = desktop_exec_value(program, minimized);
    ASSERT_FALSE(exec.has_value());
    EXPECT_TRUE(exec.error().starts_with(
        "the program's path or arguments cannot be written into a desktop entry: "));
  }
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the folder; setenv changes the variables for the whole
    // process, and every test starts from its own root.
    char pattern[] = "/tmp/brimlow-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryForThisProgramAndDisableRemovesIt) {
  auto made = make_xdg_autostart_for_self("com.brimlow", "Brimlow", {"--minimized"});
  ASSERT_TRUE(made.has_value()) << made.error();
  Autostart& autostart = **made;
  const fs::path entry = root_ / "config" / "autostart" / "com.brimlow.desktop";
  const fs::path self = fs::read_symlink("/proc/self/exe");

  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  ASSERT_TRUE(autostart.enable().has_value());  // rewriting is fine
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brimlow\n"
            "Exec=" +
                *desktop_exec_value(self, std::vector<std::string>{"--minimized"}) +
                "\n"
                "Terminal=false\n");
  EXPECT_EQ(read_back(read_file(entry)), (std::vector<std::string>{self, "--minimized"}));
  // Mode 0644: the owner may write, everyone may read.
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file may stay behind";

  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value());  // already gone
}

TEST_F(XdgAutostartTest, RelativeConfigHomeIsIgnoredAndWriteFailuresAreReported) {
  auto autostart =
      make_xdg_autostart({"com.brimlow", "Brimlow", "/usr/bin/brimlow", {"--minimized"}});
  // The variable is changed after the object is made and enable follows it, so the location is
  // resolved on each call; a relative value falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_TRUE(
      fs::is_regular_file(root_ / "home" / ".config" / "autostart" / "com.brimlow.desktop"));

  // The autostart folder cannot be made: a file stands in its place.
  setenv("XDG_CONFIG_HOME", (root_ / "blocked").c_str(), 1);
  fs::create_directories(root_ / "blocked");
  std::ofstream(root_ / "blocked" / "autostart") << "not a folder";
  auto failed = autostart->enable();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().starts_with("cannot create " + (root_ / "blocked" / "autostart").native()))
      << failed.error();
  // is_enabled looks under the blocked folder now in force, where no entry exists, even though the
  // one written under HOME/.config remains.
  EXPECT_EQ(autostart->is_enabled(), false);
}

}  // namespace
}  // namespace brimlow::platform
