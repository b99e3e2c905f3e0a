// The closing and focus rules of the settings window, the welcome window, the editor and the
// two notices; the share notice's window destroyed by another program; what a page whose process
// ended, or Escape it could not take, does to a session (a page that had taken nothing of it leaves
// it going).

#include "lib/window_events.hpp"

#include "actions/launchers.hpp"
#include "capture/capture.hpp"
#include "desktop/user_notices.hpp"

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

// The share notice closes on a close request (a window manager's close button, Alt+F4) unless it
// is the only way left to delete a link that the list of shares could not keep.
TEST_F(WindowEventsTest, TheShareNoticeRefusesACloseOnlyWhileItAloneCanDeleteALink) {
  open("main");  // so that "share" is not the last window
  open("share");
  auto& held = app->state<share::ShareState>().unkept_links;
  held.push_back({.id = "u1", .delete_token = "t"});
  ASSERT_TRUE(app->get_window("share")->close());
  ASSERT_TRUE(app->has_window("share"));
  EXPECT_TRUE(app->window_record("share")->visible);
  EXPECT_EQ(held.size(), 1u);
  held.clear();
  ASSERT_TRUE(app->get_window("share")->close());
  EXPECT_FALSE(app->has_window("share"));
}

// Another program destroyed the notice's window (the shell gives it a new one, hidden, at no
// particular place): while it alone can delete a link it shows again at once, where it was and at
// its size, each time; with nothing held it stays hidden for the next notice, and once the
// program quits it is left alone.
TEST_F(WindowEventsTest, AShareNoticeDestroyedFromOutsideShowsAgainWhileItHoldsALink) {
  struct Case {
    const char* name;
    bool held;
    bool quit;
    bool shows;
  };
  // The Quit last: it stays under way for the rest of the run.
  const Case cases[] = {
      {"holding a link", true, false, true},
      {"holding nothing", false, false, false},
      {"holding a link during a Quit", true, true, false},
  };
  const share::SharedLink unkept{.id = "u1",
                                 .share_url = "https://share.example/s/u1",
                                 .delete_token = "t",
                                 .not_kept = "cannot write shares.json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(share::finish_upload(*app, unkept, util::Anchor{900, 500, 100, 30}));
    if (!c.held) share::forget_unkept_link(*app, "u1");
    auto opened = app->window_record("share");
    ASSERT_TRUE(opened);
    if (c.quit) actions::quit_app(*app);

    for (int destroyed = 0; destroyed < 2; ++destroyed) {
      auto share = app->get_window("share");
      ASSERT_TRUE(share);
      ASSERT_TRUE(share->hide());
      ASSERT_TRUE(share->set_position({0, 0}));
      app->notify("share", shell::WindowEvent::Kind::kRemade);
      auto back = app->window_record("share");
      ASSERT_TRUE(back);
      EXPECT_EQ(back->visible, c.shows);
      if (!c.shows) continue;
      EXPECT_EQ(back->position, opened->position);
      EXPECT_EQ(back->size.width, opened->size.width);
      EXPECT_EQ(back->size.height, opened->size.height);
    }
    share::forget_unkept_link(*app, "u1");
  }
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

TEST_F(WindowEventsTest, AnEndedOrDeafOverlayPageEndsTheSessionAndTellsWhatWasLost) {
  using Kind = shell::WindowEvent::Kind;
  struct Case {
    const char* name;
    const char* label;
    Kind kind;
    bool session;        // a session shows
    bool drawing_taken;  // its in-place drawing reached native code
    bool ends;
    const char* told;  // the summary the user gets, or "" for none
    bool live = true;  // the session has gone live (its captures stored, overlays shown)
    bool input_kept = false;  // the page had answered nothing since the session's image was set
  };
  const Case cases[] = {
      {"overlay page ended", "overlay-1", Kind::kPageEnded, true, false, true,
       "Capture interrupted"},
      {"ended after its copy was handed over", "overlay-1", Kind::kPageEnded, true, true, true, ""},
      {"ended with no session", "overlay-1", Kind::kPageEnded, false, false, false, ""},
      {"ended before the session went live", "overlay-1", Kind::kPageEnded, true, false, false, "",
       false},
      {"ended before the page took the session", "overlay-1", Kind::kPageEnded, true, false, false,
       "", true, true},
      {"settings page ended during a session", "main", Kind::kPageEnded, true, false, false, ""},
      {"editor page ended", "editor", Kind::kPageEnded, false, false, false, "Editor reloaded"},
      {"Escape the page could not take", "overlay-1", Kind::kEscapeUnanswered, true, false, true,
       ""},
  };
  std::vector<std::string> told;
  app->manage<desktop::UserNotices>(
      desktop::UserNotices{[&](const std::string& summary, const std::string&) {
        told.push_back(summary);
      }});
  for (const char* label : {"overlay-1", "main", "editor"}) open(label);
  auto& st = app->state<capture::AppState>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    const std::uint64_t session = st.session_counter.fetch_add(1) + 1;
    st.active = c.session;
    st.captures_session = c.live ? session : session - 1;
    st.drawing_taken_session = c.drawing_taken ? session : 0;
    app->notify(c.label, c.kind, c.input_kept);
    EXPECT_EQ(!st.active.load(), c.ends || !c.session);
    EXPECT_EQ(told, std::string(c.told).empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.told});
    st.active = false;
  }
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
  auto& share_state = app->state<share::ShareState>();
  share_state.engaged = true;
  // The only way left to delete a link that the list of shares could not keep.
  share_state.unkept_links.push_back({.id = "u1", .delete_token = "t"});
  app->set_focused("share", true);
  app->set_focused("share", false);
  EXPECT_TRUE(app->window_record("share")->visible);
  share_state.unkept_links.clear();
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
