// The closing and focus rules of the settings window, the welcome window, the editor and the
// two notices.

#include "lib/window_events.hpp"

#include "lib_fixture.hpp"

namespace brimlow::test {
namespace {

class WindowEventsTest : public LibTest {
 protected:
  void SetUp() override { app->set_window_event_handler(lib::on_window_event); }
  void open(const char* label) {
    shell::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app->create_window(config));
  }
};

TEST_F(WindowEventsTest, ClosingTheSettingsWindowOnlyHidesIt) {
  open("main");
  open("editor");  // so that "main" is not the last window
  ASSERT_TRUE(app->get_window("main")->close());
  auto main = app->window_record("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  // Other windows close as usual.
  ASSERT_TRUE(app->get_window("editor")->close());
  EXPECT_FALSE(app->has_window("editor"));
}

TEST_F(WindowEventsTest, ClosingTheWelcomeWindowSavesWelcomeShownOnce) {
  use_settings();
  open("welcome");
  ASSERT_TRUE(app->get_window("welcome")->close());
  EXPECT_FALSE(app->has_window("welcome"));
  auto stored = stored_settings();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->welcome_shown);
  EXPECT_TRUE(settings::settings_snapshot(*app).welcome_shown);

  // Already recorded (dismiss_welcome saved it): no second save.
  std::filesystem::remove(settings_file());
  open("welcome");
  ASSERT_TRUE(app->get_window("welcome")->close());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(WindowEventsTest, DestroyingTheEditorDropsThePendingImage) {
  auto& state = app->state<capture::AppState>();
  state.pending_png = std::make_shared<const std::vector<std::uint8_t>>(3, 1);
  open("editor");
  open("main");
  ASSERT_TRUE(app->get_window("main")->destroy());
  EXPECT_TRUE(state.pending_png.has_value());  // only the editor's end drops it
  ASSERT_TRUE(app->get_window("editor")->destroy());
  EXPECT_FALSE(state.pending_png.has_value());
}

TEST_F(WindowEventsTest, NoticesHideOnLostFocusWithinTheirLimits) {
  use_settings();  // the status that a dismissal announces reads them
  open("share");
  open("update");
  app->set_focused("share", true);
  app->set_focused("share", false);
  EXPECT_TRUE(app->window_record("share")->visible);  // never clicked into
  app->state<share::ShareState>().engaged = true;
  app->set_focused("share", true);
  app->set_focused("share", false);
  EXPECT_FALSE(app->window_record("share")->visible);
  EXPECT_FALSE(app->state<share::ShareState>().engaged);

  auto& update_state = app->state<update::UpdateState>();
  update_state.phase = update::PhaseInstalling{10, 100};
  update_state.just_updated = true;
  app->set_focused("update", true);
  app->set_focused("update", false);
  EXPECT_TRUE(app->window_record("update")->visible);  // shows the install's progress
  update_state.phase = update::PhaseFailed{"no network"};
  app->set_focused("update", true);
  app->set_focused("update", false);
  EXPECT_FALSE(app->window_record("update")->visible);
  EXPECT_TRUE(std::holds_alternative<update::PhaseIdle>(update_state.phase));
  EXPECT_FALSE(update_state.just_updated);
}

}  // namespace
}  // namespace brimlow::test
