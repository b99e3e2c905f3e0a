// The settings commands: reading, the checked merge of update_settings with its hotkeys and start
// at log-on, the install id, and the save folder.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "actions/hotkeys.hpp"
#include "commands/command_fixture.hpp"
#include "record/ffmpeg.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::commands::test {
namespace {

namespace fs = std::filesystem;
using shell::ErrorStatus;
using shell::Reply;

class SettingsCommands : public CommandTest {
 protected:
  // The start-up has registered the hotkeys and switched start at log-on on.
  void SetUp() override {
    ASSERT_TRUE(actions::register_hotkeys(*app_, live_settings()));
    // Starting from on gives a patch with "autostart":false something to switch off, and gives a
    // failed save something to put back.
    autostart_->enabled = true;
  }

  // Wraps the patch as {"patch": ...} and sends it from the window named by label. The label
  // decides which keys the patch may change, as the refused editor and overlay-2 rows show.
  // nlohmann::json::parse throws on malformed text, so every patch here must be valid JSON.
  Reply update(std::string_view patch_json, std::string_view label = "main") {
    return call("update_settings", nlohmann::json{{"patch", nlohmann::json::parse(patch_json)}},
                label);
  }

  // Also fails the test when the reply is not an error. It returns the error string when the reply
  // value is a JSON string, otherwise the whole reply text, so the message is never lost.
  std::string error_text(const Reply& reply) {
    EXPECT_EQ(reply.kind, Reply::Kind::kError) << reply.json;
    nlohmann::json value = reply_value(reply);
    return value.is_string() ? value.get<std::string>() : reply.json;
  }

  std::string file_text() { return brimlow::test::read_file(settings_path()); }
};

// The starts_with check pins the serialised key order: hotkey comes first, then fullscreenHotkey,
// not alphabetical order.
TEST_F(SettingsCommands, GetSettingsAnswersTheLiveRecordInKeyOrder) {
  Reply reply = call("get_settings");
  ASSERT_EQ(reply.kind, Reply::Kind::kJson);
  EXPECT_EQ(reply.json, settings::settings_to_json(live_settings()));
  EXPECT_TRUE(reply.json.starts_with(R"({"hotkey":"CmdOrCtrl+Shift+A","fullscreenHotkey":)"));
}

// The rows run in order against the settings that earlier rows left, so the closing checks add up
// the whole table. A refused patch is refused whole: editor's hotkey change is dropped along with
// its autostart change, and overlay-2's mic:true never lands.
TEST_F(SettingsCommands, PatchesAreCheckedMergedAndSaved) {
  struct Case {
    std::string label;
    std::string patch;
    // Matched as a prefix, so "invalid settings: " covers any detail that follows it.
    std::string error;  // empty: accepted
  };
  const std::string not_ffmpeg =
      "/usr/bin/ffmpeg.bat is not an ffmpeg binary: Settings → Recording expects the path of "
      "ffmpeg itself (…/ffmpeg).";
  // Worked through the table: the editor's #00FF00 is stored as #00ff00, and its stroke of 9 ends
  // as 5, since the later string "3" is refused. A blank ffmpegPath ends as "". The unknown
  // somethingElse key is ignored while filePrefix Shot is applied.
  const std::vector<Case> cases{
      {"overlay-1", R"({"mic":false})", ""},
      {"editor", R"({"annotationColor":"#00FF00","annotationStroke":9})", ""},
      {"editor", R"({"hotkey":"CmdOrCtrl+Shift+Q","autostart":false})",
       "editor may not change autostart."},
      {"overlay-2", R"({"mic":true,"saveDir":"/x"})", "overlay-2 may not change saveDir."},
      {"overlay-3", "{}", ""},
      {"main", R"({"annotationStroke":"3"})", "invalid settings: "},
      {"main", R"({"afterCapture":"print"})", "invalid settings: "},
      {"main", R"({"uploadServer":"ftp://files.example"})",
       "The upload server must be an http(s) address such as https://share.brimlow.app or "
       "http://localhost:3000."},
      {"main", R"({"uploadServer":"  "})", ""},
      {"main", R"({"ffmpegPath":"   "})", ""},
      {"main", R"({"ffmpegPath":"/usr/bin/ffmpeg.bat"})", not_ffmpeg},
      {"main", R"({"filePrefix":"Shot","somethingElse":[1]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.patch);
    const settings::Settings before = live_settings();
    // The file may not exist until the first accepted save, so its presence is noted in order to
    // prove that a refusal neither creates nor removes it.
    const bool file_existed = fs::exists(settings_path());
    const std::string before_text = file_existed ? file_text() : "";
    Reply reply = update(c.patch, c.label);
    if (c.error.empty()) {
      ASSERT_EQ(reply.kind, Reply::Kind::kJson) << reply.json;
      // The answer, the live record and the file agree.
      EXPECT_EQ(reply.json, settings::settings_to_json(live_settings()));
      // Parsing the saved file back must give the live record, so what is written round-trips.
      auto stored = settings::parse_settings_json(file_text());
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, live_settings());
    } else {
      EXPECT_EQ(reply.status, ErrorStatus::kFailed);
      EXPECT_TRUE(error_text(reply).starts_with(c.error)) << error_text(reply);
      EXPECT_EQ(live_settings(), before);
      EXPECT_EQ(fs::exists(settings_path()), file_existed);
      if (file_existed) {
        EXPECT_EQ(file_text(), before_text);
      }
    }
  }
  // mic stays false because overlay-2's mic:true was refused with the rest of its patch. hotkey
  // stays A because the editor row was refused.
  const settings::Settings after = live_settings();
  EXPECT_FALSE(after.mic);
  EXPECT_EQ(after.annotation_color, "#00ff00");
  EXPECT_EQ(after.annotation_stroke, 5);
  EXPECT_EQ(after.upload_server, "https://share.brimlow.app");
  EXPECT_EQ(after.file_prefix, "Shot");
  EXPECT_EQ(after.ffmpeg_path, "");
  EXPECT_EQ(after.hotkey, "CmdOrCtrl+Shift+A");
}

// An accepted patch registers the hotkeys again in settings order. A registration failure leaves
// the old set registered and the whole patch unapplied, including its unrelated mic change.
TEST_F(SettingsCommands, HotkeysAreRegisteredAgainAndAFailureKeepsTheOldOnes) {
  ASSERT_EQ(update(R"({"recordHotkey":"CmdOrCtrl+Shift+R"})").kind, Reply::Kind::kJson);
  EXPECT_EQ(shortcuts_->registered(),
            (std::vector<std::string>{"CmdOrCtrl+Shift+A", "CmdOrCtrl+Shift+R"}));

  shortcuts_->taken = {"CmdOrCtrl+Shift+F"};
  const settings::Settings before = live_settings();
  Reply refused = update(
      R"({"hotkey":"CmdOrCtrl+Shift+B","fullscreenHotkey":" CmdOrCtrl+Shift+F ","mic":false})");
  EXPECT_EQ(error_text(refused),
            "cannot register \"CmdOrCtrl+Shift+F\": the shortcut is already taken by another "
            "program");
  EXPECT_EQ(shortcuts_->registered(),
            (std::vector<std::string>{"CmdOrCtrl+Shift+A", "CmdOrCtrl+Shift+R"}));
  EXPECT_EQ(live_settings(), before);
}

// Only patches that name autostart switch the desktop entry; the mic-only patch leaves it off.
TEST_F(SettingsCommands, StartAtLogOnFollowsEveryPatchThatNamesIt) {
  ASSERT_EQ(update(R"({"autostart":false})").kind, Reply::Kind::kJson);
  EXPECT_FALSE(autostart_->enabled);
  ASSERT_EQ(update(R"({"mic":false})").kind, Reply::Kind::kJson);
  EXPECT_FALSE(autostart_->enabled);
  ASSERT_EQ(update(R"({"autostart":true})").kind, Reply::Kind::kJson);
  EXPECT_TRUE(autostart_->enabled);

  // A switch the desktop refuses is only written down; the settings are still saved.
  autostart_->fail_with = "cannot write the autostart entry";
  // The refusal is only written to stderr with an [autostart] prefix, so the output is captured to
  // find that line.
  testing::internal::CaptureStderr();
  Reply reply = update(R"({"autostart":false})");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.kind, Reply::Kind::kJson);
  EXPECT_FALSE(live_settings().autostart);
  EXPECT_NE(written.find("[autostart] cannot write the autostart entry\n"), std::string::npos);
}

TEST_F(SettingsCommands, AFailedSaveTakesBackHotkeysAndStartAtLogOn) {
  const settings::Settings before = live_settings();
  ASSERT_TRUE(before.autostart);
  // A folder in the place of the file: the replacing rename fails.
  fs::create_directories(settings_path());
  Reply reply = update(R"({"hotkey":"CmdOrCtrl+Shift+Z","autostart":false,"mic":false})");
  EXPECT_TRUE(error_text(reply).starts_with("cannot write ")) << error_text(reply);
  EXPECT_EQ(live_settings(), before);
  EXPECT_EQ(shortcuts_->registered(), std::vector<std::string>{"CmdOrCtrl+Shift+A"});
  EXPECT_TRUE(autostart_->enabled);
}

// The other thread goes straight through modify_settings while the command path saves. If either
// saved a stale whole record, it would undo the other's field.
TEST_F(SettingsCommands, ConcurrentChangesKeepEachOther) {
  // Another thread records update checks while the settings page saves: neither may undo the
  // other's change.
  constexpr int kRounds = 40;
  std::thread checks([&] {
    for (int i = 1; i <= kRounds; ++i) {
      (void)settings::modify_settings(*app_, [i](settings::Settings& s) {
        s.update_checked_at = static_cast<std::uint64_t>(i);
        return std::expected<void, std::string>{};
      });
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Odd rounds send mic:true; the last round, i = 39, is odd, so mic must end true.
    update(i % 2 ? R"({"mic":true})" : R"({"mic":false})");
  }
  checks.join();
  // The thread's last write is 40. Any smaller value means an update-settings save overwrote it
  // with an older record.
  EXPECT_EQ(live_settings().update_checked_at, static_cast<std::uint64_t>(kRounds));
  EXPECT_TRUE(live_settings().mic);
}

// The id is cleared on every call, even when it is already empty, and the reply is the whole
// settings object.
TEST_F(SettingsCommands, ResetInstallIdEmptiesItEveryTime) {
  ASSERT_EQ(settings::modify_settings(*app_,
                                      [](settings::Settings& s) {
                                        s.install_id = "abc-123";
                                        return std::expected<void, std::string>{};
                                      })
                .has_value(),
            true);
  for (int i = 0; i < 2; ++i) {
    Reply reply = call("reset_install_id");
    ASSERT_EQ(reply.kind, Reply::Kind::kJson);
    EXPECT_EQ(reply_value(reply)["installId"], "");
    // The reply object carries 23 keys, the full serialised settings rather than just installId.
    EXPECT_EQ(reply_value(reply).size(), 23u);
    EXPECT_EQ(live_settings().install_id, "");
  }
  // A failed save keeps the id.
  ASSERT_TRUE(settings::modify_settings(*app_, [](settings::Settings& s) {
    s.install_id = "kept";
    return std::expected<void, std::string>{};
  }));
  // Replacing the file with a folder makes the save fail, and then the old id must stay in the
  // live record.
  fs::remove(settings_path());
  fs::create_directories(settings_path());
  EXPECT_TRUE(error_text(call("reset_install_id")).starts_with("cannot write "));
  EXPECT_EQ(live_settings().install_id, "kept");
}

// The install id survives only when the new upload server is the same server. Scheme and host
// case, a trailing slash and the default port 443 don't count as a change, while another port or
// http instead of https does.
TEST_F(SettingsCommands, AnotherShareServerClearsTheInstallId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Share.Brimlow.App:443/", "abc-123"},  // the same server, written otherwise
      {"https://share.brimlow.app", "abc-123"},
      {"https://share.brimlow.app:8443", ""},
      {"http://share.brimlow.app", ""},
  };
  for (const auto& [server, kept] : cases) {
    SCOPED_TRACE(server);
    // Each row first resets server and id, so no row depends on the one before.
    ASSERT_TRUE(settings::modify_settings(*app_, [](settings::Settings& s) {
      s.upload_server = "https://share.brimlow.app";
      s.install_id = "abc-123";
      return std::expected<void, std::string>{};
    }));
    Reply reply = update(nlohmann::json{{"uploadServer", server}}.dump());
    ASSERT_EQ(reply.kind, Reply::Kind::kJson) << reply.json;
    EXPECT_EQ(live_settings().install_id, kept);
    EXPECT_EQ(reply_value(reply)["installId"], kept);
  }
}

// An update accepts saveDir without creating it. open_save_dir creates the missing folders,
// reveals the folder through the opener, and passes the opener's failure text back as the error.
TEST_F(SettingsCommands, SaveFolderCommands) {
  EXPECT_EQ(reply_value(call("default_save_dir")),
            util::path_to_text(settings::default_save_folder(*app_)));

  const fs::path wanted = temp_.path() / "a" / "b" / "shots";
  ASSERT_EQ(update(nlohmann::json{{"saveDir", wanted.string()}}.dump()).kind, Reply::Kind::kJson);
  EXPECT_EQ(call("open_save_dir").json, "null");
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(opener_->revealed(), std::vector<fs::path>{wanted});

  opener_->set_failure("no file manager answered");
  EXPECT_EQ(error_text(call("open_save_dir")), "no file manager answered");

  // A file where a parent folder should be.
  std::ofstream(temp_.path() / "file") << "x";
  ASSERT_EQ(
      update(nlohmann::json{{"saveDir", (temp_.path() / "file" / "shots").string()}}.dump()).kind,
      Reply::Kind::kJson);
  EXPECT_EQ(error_text(call("open_save_dir")),
            "Not a directory: " + (temp_.path() / "file" / "shots").string());
}

TEST_F(SettingsCommands, DismissWelcomeRecordsItOnceAndClosesTheWindow) {
  shell::WindowConfig welcome;
  welcome.label = "welcome";
  ASSERT_TRUE(app_->create_window(welcome));
  // Sent from the welcome window itself, which the command then closes.
  EXPECT_EQ(call("dismiss_welcome", nlohmann::json::object(), "welcome").json, "null");
  EXPECT_TRUE(live_settings().welcome_shown);
  EXPECT_FALSE(app_->has_window("welcome"));

  // Already recorded: the file is not written again.
  fs::remove(settings_path());
  ASSERT_TRUE(app_->create_window(welcome));
  EXPECT_EQ(call("dismiss_welcome").json, "null");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(app_->has_window("welcome"));
}

// The file name is checked before the place. ffmpeg.bat, a trailing dot and ffmpeg-7.exe are
// refused for their name. FFMPEG.EXE passes the name check and fails only because it is missing.
// An empty file named ffmpeg is accepted, so contents are not examined, while a folder named
// ffmpeg counts as not found.
TEST(FfmpegPath, NameThenPlace) {
  brimlow::test::TempFolder temp;
  const fs::path binary = temp.path() / "ffmpeg";
  std::ofstream(binary) << "";
  fs::create_directories(temp.path() / "dir" / "ffmpeg");
  const std::string folder = (temp.path() / "dir" / "ffmpeg").string();
  const std::string missing_upper = (temp.path() / "FFMPEG.EXE").string();

  const std::string bad_name = " is not an ffmpeg binary";
  const std::string not_found = "ffmpeg not found at ";
  struct Case {
    std::string path;
    std::string error;  // the start of the text, or empty
  };
  const std::vector<Case> cases{
      {binary.string(), ""},
      {missing_upper, not_found},
      {"/opt/ffmpeg.bat", "/opt/ffmpeg.bat" + bad_name},
      {"/opt/ffmpeg.", "/opt/ffmpeg." + bad_name},
      {"/opt/ffmpeg-7.exe", "/opt/ffmpeg-7.exe" + bad_name},
      {"ffmpeg.exe", not_found},
      {folder, not_found},
  };
  for (const Case& c : cases) {
    auto checked = record::check_ffmpeg_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
  }
  // The full not-found text names the field in Settings and says that leaving it empty makes the
  // program search for ffmpeg.
  EXPECT_EQ(record::check_ffmpeg_path(folder).error(),
            "ffmpeg not found at " + folder +
                " (Settings → Recording); leave the field empty to search for it.");
}

}  // namespace
}  // namespace brimlow::commands::test
