// The tray while recording: the switch on only while a recording runs, its menu, icon and
// tooltip, the switch off back to the idle look, and tickers that end with their generation.

#include "record/recording_tray.hpp"

#include "desktop/tray_state.hpp"
#include "lib/setup.hpp"
#include "lib_fixture.hpp"
#include "record/tray_look.hpp"

namespace brimlow::test {
namespace {

class RecordingTrayTest : public LibTest {
 protected:
  void SetUp() override {
    settings::Settings stored;
    stored.update_available = "1.3.0";
    use_settings(stored);
    ASSERT_TRUE(desktop::build_tray(*app, lib::tray_handlers()));
    desktop::set_tray_update(*app, "1.3.0");
  }
  void set_audio(std::optional<std::string> audio, std::optional<std::string> issue) {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.active->audio = std::move(audio);
    state.active->audio_issue = std::move(issue);
    state.active->started_ms = record::wall_clock_ms();
  }
  desktop::TrayItems& items() { return app->state<desktop::TrayItems>(); }
};

TEST_F(RecordingTrayTest, SwitchesOnOnlyWhileARecordingRuns) {
  // A stop landed before the switch: the tray stays idle.
  EXPECT_FALSE(record::set_tray_recording(*app, true));
  EXPECT_EQ(tray->menu().front().text, "Update to Brimlow 1.3.0\u2026");

  set_recording(true);
  set_audio(std::nullopt, "No microphone is connected; recording without sound.");
  const auto before = items().generation.load();
  EXPECT_TRUE(record::set_tray_recording(*app, true));
  EXPECT_EQ(items().generation, before + 1);
  ASSERT_GE(tray->menu().size(), 2u);
  EXPECT_EQ(tray->menu()[0].text, "Recording 00:00");
  EXPECT_EQ(tray->menu()[1].text, "No sound: No microphone is connected");
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 recording 00:00");
  ASSERT_TRUE(tray->icon());
  EXPECT_EQ(tray->icon()->width, record::kRedDotSide);
  EXPECT_EQ(tray->icon()->rgba, record::red_dot_rgba());

  // The ticker refreshes from the recording's start, while its generation is current.
  {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.active->started_ms = record::wall_clock_ms() - 65'000;
  }
  ASSERT_TRUE(wait_until([&] { return tray->menu()[0].text == "Recording 01:05"; }, {},
                         std::chrono::seconds(3)));
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 recording 01:05");

  set_recording(false);
  EXPECT_TRUE(record::set_tray_recording(*app, false));
  EXPECT_EQ(tray->menu().front().text, "Update to Brimlow 1.3.0\u2026");
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 version 1.3.0 available");
  EXPECT_EQ(tray->icon()->width, 2u);
  // The old ticker finds another generation, leaves the idle tray alone and ends (it held the app).
  EXPECT_TRUE(wait_until([&] { return app.use_count() == 1; }, {}, std::chrono::seconds(30)))
      << "the ticker is still running";
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 version 1.3.0 available");
}

TEST_F(RecordingTrayTest, QuickOnOffOnKeepsTheLastLook) {
  set_recording(true);
  set_audio("Built-in Audio", std::nullopt);
  EXPECT_TRUE(record::set_tray_recording(*app, true));
  EXPECT_TRUE(record::set_tray_recording(*app, false));
  EXPECT_TRUE(record::set_tray_recording(*app, true));
  EXPECT_EQ(tray->menu()[1].text, "Microphone: Built-in Audio");
  EXPECT_EQ(tray->menu()[0].text, "Recording 00:00");
  ASSERT_TRUE(wait_until([&] { return tray->menu()[0].text == "Recording 00:01"; }, {},
                         std::chrono::seconds(3)));
}

}  // namespace
}  // namespace brimlow::test
