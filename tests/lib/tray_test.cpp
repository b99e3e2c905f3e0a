// The tray icon "main": its menus as built, the update entry, menu clicks, and changes made from
// other threads while the main thread is busy.

#include "desktop/tray_state.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "actions/launchers.hpp"
#include "actions/tray_actions.hpp"
#include "lib/run_event.hpp"
#include "lib/setup.hpp"
#include "lib_fixture.hpp"

namespace brimlow::test {
namespace {

using platform::TrayEntryKind;
using platform::TrayMenu;

// The menu as a panel shows it: texts, "-" for a separator, "(off)" after a disabled item.
std::vector<std::string> shown(const TrayMenu& menu) {
  std::vector<std::string> lines;
  for (const auto& entry : menu) {
    if (entry.kind == TrayEntryKind::kSeparator) {
      lines.push_back("-");
    } else {
      // A disabled item keeps its text and gets " (off)" added, so enabled state is compared along
      // with the text.
      lines.push_back(entry.text + (entry.enabled ? "" : " (off)"));
    }
  }
  return lines;
}

// The nine entries the idle tray shows when no update entry is present; other tests build their
// expectations on it.
const std::vector<std::string> kIdleMenu{"Capture Region",
                                         "Capture Full Screen",
                                         "-",
                                         "Record Region",
                                         "Record Full Screen",
                                         "-",
                                         "Settings\u2026",
                                         "-",
                                         "Quit"};

// Each test starts from default settings and a freshly built tray, whose icon the fixture exposes
// as tray.
class TrayTest : public LibTest {
 protected:
  void SetUp() override {
    use_settings();
    ASSERT_TRUE(desktop::build_tray(*app, lib::tray_handlers()));
    ASSERT_NE(tray, nullptr);
  }
  desktop::TrayItems& items() { return app->state<desktop::TrayItems>(); }
};

// Only the idle menu is on the icon at first; the recording menu and the update item are built up
// front and kept in TrayItems, with the timer and microphone lines disabled, a "?" in place of the
// version and the generation at zero.
TEST_F(TrayTest, IdleAndRecordingMenusAsBuilt) {
  EXPECT_EQ(tray->id(), "main");
  EXPECT_EQ(tray->tooltip(), "Brimlow");
  ASSERT_TRUE(tray->icon());
  EXPECT_EQ(tray->icon()->width, 2u);
  EXPECT_EQ(shown(tray->menu()), kIdleMenu);

  // The stored menus are read under TrayItems' own mutex, the lock other threads take when they
  // change them.
  std::lock_guard lock(items().mutex);
  EXPECT_EQ(shown(items().recording_menu),
            (std::vector<std::string>{"Recording 00:00 (off)", "Microphone off (off)", "-",
                                      "Stop & Copy to Clipboard", "Stop & Upload Link", "Stop",
                                      "Cancel Recording", "-", "Settings\u2026", "-", "Quit"}));
  EXPECT_EQ(items().update_item.text, "Update to Brimlow ?\u2026");
  EXPECT_FALSE(items().update_shown);
  EXPECT_EQ(items().generation.load(), 0u);
}

// A 4 by 4 RGBA image needs 64 bytes, and only three are given, so the fake tray refuses the
// image; build_tray still succeeds and installs an icon with no image but the full idle menu.
TEST_F(TrayTest, AnImageTheTrayRefusesGivesAnIconWithoutImage) {
  // A second program start-up with an image of the wrong byte count.
  auto fresh = std::make_shared<shell::MemoryApp>(config_dir());
  platform::Services services;
  platform::MemoryTrayIcon* made_icon = nullptr;
  services.make_tray_icon = [&](platform::TrayIconOptions options)
      -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
    // The raw pointer is kept so the test can look at the icon after ownership passes to the app.
    auto made = platform::MemoryTrayIcon::make(std::move(options));
    if (!made) return std::unexpected(made.error());
    made_icon = made->get();
    return std::unique_ptr<platform::TrayIcon>(std::move(*made));
  };
  services.app_icon =
      std::make_shared<const platform::RgbaIcon>(platform::RgbaIcon{4, 4, {1, 2, 3}});
  fresh->manage<platform::Services>(std::move(services));
  ASSERT_TRUE(desktop::build_tray(*fresh, lib::tray_handlers()));
  ASSERT_NE(made_icon, nullptr);
  EXPECT_FALSE(made_icon->icon());
  EXPECT_EQ(shown(made_icon->menu()), kIdleMenu);
}

// Setting the same version twice gives one entry, a new version replaces its text and the tooltip,
// and nullopt removes both entry and separator; a second removal changes nothing.
TEST_F(TrayTest, UpdateEntryShowsOnceIsReplacedAndRemoved) {
  desktop::set_tray_update(*app, "1.3.0");
  desktop::set_tray_update(*app, "1.3.0");
  std::vector<std::string> expected{"Update to Brimlow 1.3.0\u2026", "-"};
  // The expected menu is the update entry, a separator, and then the idle menu.
  expected.insert(expected.end(), kIdleMenu.begin(), kIdleMenu.end());
  EXPECT_EQ(shown(tray->menu()), expected);
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 version 1.3.0 available");

  desktop::set_tray_update(*app, "1.4.0");
  expected[0] = "Update to Brimlow 1.4.0\u2026";
  EXPECT_EQ(shown(tray->menu()), expected);
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 version 1.4.0 available");

  desktop::set_tray_update(*app, std::nullopt);
  EXPECT_EQ(shown(tray->menu()), kIdleMenu);
  EXPECT_EQ(tray->tooltip(), "Brimlow");
  desktop::set_tray_update(*app, std::nullopt);
  EXPECT_EQ(shown(tray->menu()), kIdleMenu);
}

TEST_F(TrayTest, UpdateDuringARecordingWaitsInTheIdleMenuAndLeavesTheTooltip) {
  {
    // The edit is scoped, so it ends before the calls below change the tray again.
    auto edit = desktop::edit_tray(*app);
    (*edit)->shown_menu = desktop::TrayMenuKind::kRecording;
    (*edit)->tooltip = "Brimlow \u2013 recording 00:03";
  }
  set_recording(true);
  desktop::set_tray_update(*app, "1.3.0");
  // While the recording menu is shown, the update goes only into the stored idle menu, and the
  // recording tooltip stays.
  EXPECT_EQ(shown(tray->menu()).front(), "Recording 00:00 (off)");
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 recording 00:03");

  // The recording ends: the idle menu comes back with the entry.
  set_recording(false);
  {
    auto edit = desktop::edit_tray(*app);
    (*edit)->shown_menu = desktop::TrayMenuKind::kIdle;
  }
  EXPECT_EQ(shown(tray->menu()).front(), "Update to Brimlow 1.3.0\u2026");
  // The update entry and its separator on top of the nine idle entries.
  EXPECT_EQ(tray->menu().size(), 11u);
}

// Without build_tray there is no TrayItems state, and set_tray_update returns without creating
// one.
TEST_F(TrayTest, SetTrayUpdateBeforeTheTrayExistsDoesNothing) {
  auto bare = std::make_shared<shell::MemoryApp>(config_dir());
  bare->manage<record::RecordState>();
  desktop::set_tray_update(*bare, "1.3.0");
  EXPECT_EQ(bare->try_state<desktop::TrayItems>(), nullptr);
}

// click finds entries by id, so the label "Quit" matches nothing; on_tray_menu_event ignores
// "Quit" and "timer" as well, and only the id "quit" sets exit code 0.
TEST_F(TrayTest, QuitEndsWithCodeZeroAndOtherIdsDoNothing) {
  app->set_run_event_handler(lib::on_run_event);
  EXPECT_FALSE(tray->click("Quit"));
  actions::on_tray_menu_event(*app, "Quit");
  actions::on_tray_menu_event(*app, "timer");
  EXPECT_EQ(app->exit_code(), std::nullopt);
  EXPECT_TRUE(tray->click("quit"));
  EXPECT_EQ(app->exit_code(), 0);
}

// The settings item shows and focuses the hidden window labelled "main".
TEST_F(TrayTest, SettingsItemBringsUpTheHiddenSettingsWindow) {
  shell::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(app->create_window(main));
  EXPECT_TRUE(tray->click("settings"));
  auto record = app->window_record("main");
  EXPECT_TRUE(record->visible);
  EXPECT_TRUE(record->focused);
}

// An application whose main thread is the test's thread and runs posted work only when the test
// says so, as a busy event loop would.
class QueuedApp : public shell::MemoryApp {
 public:
  using MemoryApp::MemoryApp;
  // On the main thread the function runs at once; from any other thread the caller blocks until
  // the test calls drain, so a tray change that went through here would hang.
  bool run_on_main(std::move_only_function<void()> fn) override {
    if (is_main_thread()) {
      fn();
      return true;
    }
    std::promise<void> done;
    auto waited = done.get_future();
    // The job captures the promise by reference, which lives until waited.wait() returns after the
    // job has run.
    post_to_main([&] {
      fn();
      done.set_value();
    });
    waited.wait();
    return true;
  }
  // Only queues the work; nothing runs until drain.
  bool post_to_main(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    return true;
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Takes one job at a time and runs it outside the lock, so a job may post further work without
  // blocking.
  void drain() {
    while (true) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

 private:
  // The thread that constructed the app, which is the test's thread.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
};

// Tray edits from another thread must finish while the main thread runs nothing, and the ticks
// they made must still be seen at the next switch to the recording menu.
TEST(TrayThreads, ATickFromAnotherThreadNeverWaitsForTheMainThread) {
  TempDir home;
  auto app = std::make_shared<QueuedApp>(home.path());
  app->manage<record::RecordState>();
  platform::Services services;
  platform::MemoryTrayIcon* icon = nullptr;
  services.make_tray_icon = [&](platform::TrayIconOptions options)
      -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
    auto made = platform::MemoryTrayIcon::make(std::move(options));
    if (!made) return std::unexpected(made.error());
    icon = made->get();
    return std::unique_ptr<platform::TrayIcon>(std::move(*made));
  };
  app->manage<platform::Services>(std::move(services));
  ASSERT_TRUE(desktop::build_tray(*app, lib::tray_handlers()));
  {
    auto edit = desktop::edit_tray(*app);
    (*edit)->shown_menu = desktop::TrayMenuKind::kRecording;
  }
  // Runs the work that the edit posted, so the icon shows the recording menu before the ticks
  // start.
  app->drain();

  // Ticks from a recording thread while the main thread does not turn (it is, say, finishing
  // that recording for Quit). Each tick holds the tray lock for its change and must not wait.
  auto ticks = std::async(std::launch::async, [&] {
    for (int second = 1; second <= 3; ++second) {
      // Each tick takes the tray edit only long enough to change the timer line in the stored
      // recording menu.
      auto edit = desktop::edit_tray(*app);
      desktop::set_menu_item_text((*edit)->recording_menu, desktop::kTimerItem,
                                  "Recording 00:0" + std::to_string(second));
    }
  });
  // If an edit waited on the main thread, this would time out, because nothing calls drain until
  // after it.
  ASSERT_EQ(ticks.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a tray change waited for the main thread";

  // The main thread takes the tray lock itself (the end of the recording) and then turns.
  {
    auto edit = desktop::edit_tray(*app);
    (*edit)->shown_menu = desktop::TrayMenuKind::kIdle;
  }
  app->drain();
  EXPECT_EQ(shown(icon->menu()), kIdleMenu);

  // The ticks were kept in the recording menu: the next switch shows the last of them.
  {
    auto edit = desktop::edit_tray(*app);
    (*edit)->shown_menu = desktop::TrayMenuKind::kRecording;
  }
  app->drain();
  // The last tick's text, shown disabled because the timer line is built disabled.
  EXPECT_EQ(shown(icon->menu()).front(), "Recording 00:03 (off)");
}

}  // namespace
}  // namespace brimlow::test
