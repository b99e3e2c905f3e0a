// Capture sessions over MemoryApp: start, overlays, commands of the overlay pages, Escape, the
// cursor tracker and the end of a session.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "capture/capture.hpp"
#include "capture/fixture.hpp"

namespace brimlow::test {
namespace {

using capture::Preselect;
using capture::SessionMode;
using nlohmann::json;

// Gives the session tests their own suite name over the shared fixture.
class SessionTest : public CaptureTest {};

TEST_F(SessionTest, StartShowsEveryOverlayWithItsRecordAndRegistersEscape) {
  // Two monitors give overlays overlay-11 and overlay-12 and one session, numbered 1.
  start_session();

  EXPECT_TRUE(state().active);
  EXPECT_EQ(state().session_counter, 1u);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(visible("overlay-12"));
  EXPECT_TRUE(escape_registered());

  auto window = app().window_record("overlay-12");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.title, "Capture");
  EXPECT_FALSE(window->config.decorations);
  EXPECT_TRUE(window->config.always_on_top);
  // The window takes RIGHT's logical rectangle: x 64 and width 32 at scale 1.
  EXPECT_DOUBLE_EQ(window->position.x, 64);
  EXPECT_DOUBLE_EQ(window->size.width, 32);
  // The window paints the grab itself, beneath its page.
  ASSERT_TRUE(window->backdrop);
  EXPECT_EQ(window->backdrop->width, 32u);
  EXPECT_EQ(window->backdrop->height, 24u);
  // The backdrop holds FakeScreen's BGRX bytes, so byte 0 is the blue of physical (64, 0).
  EXPECT_EQ(window->backdrop->bgrx[0], screen_pixel(64, 0)[2]);  // blue first

  auto starts = events("capture:start");
  // One capture:start per monitor, LEFT first, each aimed at its own overlay.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].target, "overlay-12");
  EXPECT_EQ(starts[1].payload_json,
            R"({"id":12,"name":"RIGHT","x":64,"y":0,"width":32,"height":24,"scale":1.0,)"
            R"("primary":false,"imageWidth":32,"imageHeight":24,"session":1,)"
            R"("preselectFull":false,"mode":"screenshot"})");

  // The page asking for its record gets the same session, so it treats both as one.
  auto info = capture::overlay_info_json(app(), 12);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, starts[1].payload_json);
  // Monitor 99 is not part of the session, so its record is refused.
  EXPECT_EQ(capture::overlay_info_json(app(), 99).error(), "no capture session");

  auto pixels = capture::overlay_pixels(app(), 12);
  ASSERT_TRUE(pixels);
  // The page's copy is RGBA, four bytes a pixel: 32 * 24 * 4 = 3072 bytes.
  ASSERT_EQ(pixels->bytes.size(), 32u * 24 * 4);
  const auto corner = screen_pixel(64 + 31, 23);
  // The last four bytes are the bottom-right pixel, physical (95, 23), in screen_pixel's RGBA
  // order with alpha 255.
  EXPECT_TRUE(std::equal(corner.begin(), corner.end(), pixels->bytes.end() - 4));
}

TEST_F(SessionTest, ASecondStartWhileActiveIsIgnoredAndNumbersKeepGrowing) {
  start_session();
  const auto sent = app().sent_events().size();
  start_session();
  EXPECT_EQ(state().session_counter, 1u);
  EXPECT_EQ(app().sent_events().size(), sent);
  // The first start grabbed both monitors; the ignored one grabbed none.
  EXPECT_EQ(screen_->grabs(), 2);

  capture::reset_capture_session(app());
  // The counter was not reset, so the next session is number 2.
  start_session(Preselect::kNone, SessionMode::kRecord);
  EXPECT_EQ(state().session_counter, 2u);
  auto last = json::parse(events("capture:start").back().payload_json);
  EXPECT_EQ(last["session"], 2);
  EXPECT_EQ(last["mode"], "record");
}

TEST_F(SessionTest, FullScreenPreselectionGoesToThePrimaryElseTheFirstMonitor) {
  auto monitors = two_monitors();
  // After the swap the primary is listed second, so the second start event carries preselectFull.
  std::swap(monitors[0], monitors[1]);  // listed as [secondary, primary]
  monitors_->set_monitors(monitors);
  start_session(Preselect::kFullMonitor);
  auto starts = events("capture:start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(json::parse(starts[0].payload_json)["preselectFull"].get<bool>());
  EXPECT_TRUE(json::parse(starts[1].payload_json)["preselectFull"].get<bool>());
  capture::reset_capture_session(app());

  // With no primary flagged, the first listed, RIGHT, is preselected; events accumulate, so this
  // session's starts are 2 and 3.
  monitors[1].primary = false;
  monitors_->set_monitors(monitors);
  start_session(Preselect::kFullMonitor);
  starts = events("capture:start");
  EXPECT_TRUE(json::parse(starts[2].payload_json)["preselectFull"].get<bool>());
  EXPECT_FALSE(json::parse(starts[3].payload_json)["preselectFull"].get<bool>());
}

TEST_F(SessionTest, ResetHidesTellsAndForgetsEverything) {
  start_session();
  capture::reset_capture_session(app());

  EXPECT_FALSE(state().active);
  EXPECT_FALSE(state().annotating);
  EXPECT_FALSE(state().record_mode);
  EXPECT_FALSE(escape_registered());
  EXPECT_FALSE(visible("overlay-11"));
  EXPECT_FALSE(visible("overlay-12"));
  EXPECT_TRUE(app().has_window("overlay-11"));                // kept for the next session
  EXPECT_FALSE(app().window_record("overlay-11")->backdrop);  // the grab's memory is let go
  // One capture:reset per overlay.
  EXPECT_EQ(events("capture:reset").size(), 2u);
  EXPECT_EQ(capture::overlay_pixels(app(), 11).error(), "capture session expired");
  EXPECT_EQ(capture::session_monitor(app(), 11).error(), "capture session expired");
  // Ending a session leaves its number in place.
  EXPECT_EQ(state().session_counter, 1u);

  // With no session it still tells and hides every overlay.
  capture::reset_capture_session(app());
  EXPECT_EQ(events("capture:reset").size(), 4u);
}

TEST_F(SessionTest, FailedGrabReportsTheFirstMonitorsErrorAndEndsTheSession) {
  // Both monitors fail, but the start stops at LEFT, the first listed, so only its error is sent.
  screen_->fail_at(64, "second broke");
  screen_->fail_at(0, "first broke");
  start_session();
  EXPECT_FALSE(state().active);
  auto errors = events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json, R"("cannot capture monitor 11: first broke")");
  EXPECT_TRUE(events("capture:start").empty());
}

TEST_F(SessionTest, GrabThatThrowsNamesItsMonitorAndWhatFailed) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); },
       "cannot capture monitor 11: not enough memory for its image"},
      {[] { throw std::runtime_error("the display connection broke"); },
       "cannot capture monitor 11: the display connection broke"},
  };
  // Each case starts a fresh session, which is not ignored since the failed one did not stay
  // active; errors accumulate, so the latest is checked. bad_alloc gets a fixed text, the other
  // exception its own message.
  for (const auto& [thrower, text] : cases) {
    screen_->on_grab(thrower);
    start_session();
    EXPECT_FALSE(state().active);
    auto errors = events("capture-error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().payload_json, "\"" + text + "\"");
  }
  EXPECT_TRUE(events("capture:start").empty());
}

TEST_F(SessionTest, MonitorThatVanishedBeforeItsGrabFailsTheSession) {
  // The listing sees both; the fresh look of each grab sees only the first.
  struct VanishingSource : platform::MonitorSource {
    std::vector<platform::ScreenMonitor> monitors;
    int calls = 0;
    std::mutex mutex;
    std::expected<std::vector<platform::ScreenMonitor>, std::string> list_monitors() override {
      std::lock_guard lock(mutex);
      // The first listing returns both monitors and every later one only LEFT; the mutex guards
      // the count against calls from several threads.
      return ++calls == 1 ? monitors : std::vector{monitors[0]};
    }
    std::expected<util::PhysicalPoint, std::string> pointer_position() override {
      return std::unexpected("none");
    }
  };
  auto source = std::make_unique<VanishingSource>();
  source->monitors = two_monitors();
  // Replacing the source destroys the MemoryMonitorSource that monitors_ points at, so the pointer
  // is cleared.
  app().state<platform::Services>().monitors = std::move(source);
  monitors_ = nullptr;

  start_session();
  auto errors = events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json, R"("monitor 12 disappeared")");
  EXPECT_FALSE(state().active);
}

TEST_F(SessionTest, PreparingAgainReusesWindowsAndDropsThoseOfVanishedMonitors) {
  std::vector<capture::MonitorInfo> monitors = {{11, "LEFT", 0, 0, 64, 48, 1, true},
                                                {12, "RIGHT", 64, 0, 32, 24, 1, false}};
  // Prepared windows stay hidden until a session shows them.
  ASSERT_TRUE(capture::prepare_overlay_windows(app(), monitors));
  EXPECT_FALSE(visible("overlay-11"));
  monitors.pop_back();
  monitors[0].x = 5;
  // The second call moves overlay-11 to the new x and removes overlay-12, whose monitor is gone.
  ASSERT_TRUE(capture::prepare_overlay_windows(app(), monitors));
  EXPECT_FALSE(app().has_window("overlay-12"));
  EXPECT_DOUBLE_EQ(app().window_record("overlay-11")->position.x, 5);
  EXPECT_EQ(app().window_labels(), std::vector<std::string>{"overlay-11"});
}

TEST_F(SessionTest, OverlayReadyShowsOnlyAnOverlayOfTheSession) {
  std::vector<capture::MonitorInfo> monitors = {{11, "LEFT", 0, 0, 64, 48, 1, true}};
  ASSERT_TRUE(capture::prepare_overlay_windows(app(), monitors));
  EXPECT_TRUE(capture::overlay_ready(app(), 11));  // no session: nothing shown
  EXPECT_FALSE(visible("overlay-11"));
  start_session();
  ASSERT_TRUE(shell::Window(app(), "overlay-11").hide());
  // The session's overlay, hidden by hand, is shown again by its page's ready call.
  EXPECT_TRUE(capture::overlay_ready(app(), 11));
  EXPECT_TRUE(visible("overlay-11"));
  // An id outside the session still returns true and shows nothing.
  EXPECT_TRUE(capture::overlay_ready(app(), 99));
}

TEST_F(SessionTest, BeginAnnotationLocksTheOtherOverlaysAndReleasesEscape) {
  EXPECT_TRUE(capture::begin_annotation(app(), 11));  // no session: nothing
  EXPECT_FALSE(state().annotating);
  EXPECT_TRUE(events("capture:lock").empty());

  start_session();
  EXPECT_TRUE(capture::begin_annotation(app(), 99));  // a monitor the session did not capture
  EXPECT_FALSE(state().annotating);
  EXPECT_TRUE(escape_registered());
  EXPECT_TRUE(events("capture:lock").empty());

  // Annotating on LEFT locks every other overlay, here only overlay-12, unregisters Escape and
  // focuses LEFT's own overlay.
  EXPECT_TRUE(capture::begin_annotation(app(), 11));
  EXPECT_TRUE(state().annotating);
  EXPECT_FALSE(escape_registered());
  auto locks = events("capture:lock");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].target, "overlay-12");
  EXPECT_TRUE(app().window_record("overlay-11")->focused);
}

TEST_F(SessionTest, EscapeEndsTheSession) {
  start_session();
  // A release does nothing; only a press ends the session, and that happens off this thread, hence
  // the wait.
  ASSERT_TRUE(shortcuts_->send("Escape", platform::KeyState::kReleased));
  EXPECT_TRUE(state().active);
  ASSERT_TRUE(shortcuts_->send("Escape", platform::KeyState::kPressed));
  ASSERT_TRUE(wait_until([&] { return !state().active; }));
  EXPECT_FALSE(visible("overlay-11"));
  EXPECT_FALSE(escape_registered());
}

TEST_F(SessionTest, CursorMovesAreSentOncePerChangeToTheOverlayUnderIt) {
  // Physical (10, 20) lies on LEFT at scale 1, so overlay-11 gets logical (10, 20).
  monitors_->set_pointer(util::PhysicalPoint{10, 20});
  start_session();
  ASSERT_TRUE(wait_until([&] { return !events("cursor:move").empty(); }));
  ASSERT_TRUE(wait_until([&] { return app().window_record("overlay-11")->focused; }));
  const auto reads = monitors_->pointer_reads();  // several ticks, cursor still
  // Five more pointer reads with the cursor still send nothing new.
  ASSERT_TRUE(wait_until([&] { return monitors_->pointer_reads() >= reads + 5; }));
  auto moves = events("cursor:move");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].target, "overlay-11");
  EXPECT_EQ(moves[0].payload_json, R"({"x":10,"y":20})");

  // (70, 3) lies on RIGHT, which starts at 64, so it arrives as (6, 3).
  monitors_->set_pointer(util::PhysicalPoint{70, 3});
  ASSERT_TRUE(wait_until([&] { return events("cursor:move").size() == 2; }));
  moves = events("cursor:move");
  EXPECT_EQ(moves[1].target, "overlay-12");
  EXPECT_EQ(moves[1].payload_json, R"({"x":6,"y":3})");
  ASSERT_TRUE(wait_until([&] { return app().window_record("overlay-12")->focused; }));

  // Annotating ends the tracker: a move after it is never sent, and the tracker lets the app go.
  // The pointer moves before the tracker's end is awaited, so a tick it still takes sees the move.
  const long owners = handle().use_count();
  ASSERT_TRUE(capture::begin_annotation(app(), 12));
  const auto reads_at_annotation = monitors_->pointer_reads();
  monitors_->set_pointer(util::PhysicalPoint{1, 1});
  // The tracker dropping its handle to the app is the sign that it has ended.
  ASSERT_TRUE(wait_until([&] { return handle().use_count() < owners; }))
      << "the cursor tracker is still running";
  // The tick under way when annotation began may read once more, but it sends no move.
  EXPECT_LE(monitors_->pointer_reads(), reads_at_annotation + 1);  // at most the tick under way
  EXPECT_EQ(events("cursor:move").size(), 2u);
}

TEST_F(SessionTest, CursorOffEveryMonitorFocusesThePrimaryOverlayAfterAWhile) {
  start_session();  // the pointer cannot be read
  // With the pointer unreadable no move is sent, and the primary overlay still gets focus after a
  // wait.
  ASSERT_TRUE(wait_until([&] { return app().window_record("overlay-11")->focused; }));
  EXPECT_TRUE(events("cursor:move").empty());
}

// ---- Faults mended ----

TEST_F(SessionTest, AResetDuringTheStartLeavesNoEscapeGrabAndNoVisibleOverlay) {
  // Warm overlays exist, as after the warm-up.
  ASSERT_TRUE(capture::prepare_overlay_windows(
      app(), {{11, "LEFT", 0, 0, 64, 48, 1, true}, {12, "RIGHT", 64, 0, 32, 24, 1, false}}));
  // Atomic, as grabs may run off this thread; only the first grab resets.
  std::atomic<bool> once{false};
  screen_->on_grab([&] {
    // The reset lands while the start is still grabbing, so the checks below show the start leaves
    // no Escape and no visible overlay afterward.
    if (!once.exchange(true)) capture::reset_capture_session(app());
  });
  start_session();
  EXPECT_FALSE(state().active);
  EXPECT_FALSE(escape_registered());
  EXPECT_FALSE(visible("overlay-11"));
  EXPECT_FALSE(visible("overlay-12"));
  EXPECT_TRUE(events("capture:start").empty());
  EXPECT_EQ(capture::overlay_pixels(app(), 11).error(), "capture session expired");

  // The next session starts normally.
  screen_->on_grab(nullptr);
  // With the hook cleared, the same overlays serve the next session.
  start_session();
  EXPECT_TRUE(escape_registered());
  EXPECT_TRUE(visible("overlay-11"));
}

TEST_F(SessionTest, ALateBeginAnnotationWhileASessionStartsChangesNothing) {
  // A page of the last session calls while the next one grabs: nothing of this session is there.
  std::atomic<bool> once{false};
  screen_->on_grab([&] {
    if (!once.exchange(true)) {
      // This runs inside the grab, before any overlay of the new session is shown; the call still
      // returns true.
      EXPECT_TRUE(capture::begin_annotation(app(), 11));
    }
  });
  monitors_->set_pointer(util::PhysicalPoint{1, 1});
  start_session();
  EXPECT_FALSE(state().annotating);
  EXPECT_TRUE(escape_registered());
  EXPECT_TRUE(events("capture:lock").empty());
  EXPECT_TRUE(wait_until([&] { return !events("cursor:move").empty(); }));  // tracker runs
}

TEST_F(SessionTest, AnOverlayMadeByAnotherThreadMeanwhileIsTakenAsItIs) {
  // The warm-up makes both overlays right after the session's first look on the main thread.
  app().after_next_main([&] {
    // Runs on this thread just after start_session's first outermost main-thread call and makes
    // each overlay still missing with a default config.
    for (const char* label : {"overlay-11", "overlay-12"}) {
      shell::WindowConfig config;
      config.label = label;
      // Calling MemoryApp's lookup directly skips TestApp's run_on_main route inside the hook.
      if (!app().MemoryApp::has_window(label)) {
        ASSERT_TRUE(app().create_window(config));
      }
    }
  });
  start_session();
  EXPECT_TRUE(events("capture-error").empty());
  EXPECT_TRUE(state().active);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(visible("overlay-12"));
  // The session takes the window as it is and still places it at RIGHT's x of 64.
  EXPECT_DOUBLE_EQ(app().window_record("overlay-12")->position.x, 64);
}

TEST_F(SessionTest, AnnotatingStartsFalseInEveryNewSession) {
  // An annotation that raced the last reset left the flag behind.
  state().annotating = true;
  // A readable pointer lets the check below see the tracker run.
  monitors_->set_pointer(util::PhysicalPoint{1, 1});
  start_session();
  // A new start clears the flag left from before.
  EXPECT_FALSE(state().annotating);
  EXPECT_TRUE(wait_until([&] { return !events("cursor:move").empty(); }));  // tracker runs
}

TEST_F(SessionTest, ALateCancelOfAnEarlierSessionLeavesTheNewerOneRunning) {
  start_session();
  const std::uint64_t first = state().session_counter;
  capture::reset_capture_session(app());
  start_session();

  // The number of an ended session no longer matches, so the call returns false and the newer
  // session keeps running.
  EXPECT_FALSE(capture::reset_capture_session_if(app(), first));
  EXPECT_TRUE(state().active);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(escape_registered());

  // The current number matches, so this call ends the session.
  EXPECT_TRUE(capture::reset_capture_session_if(app(), state().session_counter));
  EXPECT_FALSE(state().active);
  EXPECT_FALSE(visible("overlay-11"));
}

}  // namespace
}  // namespace brimlow::test
