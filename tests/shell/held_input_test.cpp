// The input a window holds for its page (ordered input), on a real GTK window under a private
// Xvfb, without a page: when an Escape waits behind it, what a session's end clears, and that
// every drop of input says what went and why.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/display.hpp"
#include "shell/gtk_app.hpp"

namespace brimlow::shell::gtk {
namespace {

constexpr gint64 kSecondUs = 1'000'000;

class HeldInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() /
            ("brimlow-held-input-test-" + std::to_string(::getpid()));
    auto display = test::PrivateDisplay::start(home_);
    if (!display) {
      failure_ = display.error();
      return;
    }
    display_.emplace(std::move(*display));
    if (!gtk_init_check(nullptr, nullptr)) failure_ = "GTK cannot open the display";
  }
  static void TearDownTestSuite() {
    display_.reset();
    std::filesystem::remove_all(home_);
  }

  void SetUp() override {
    ASSERT_EQ(failure_, "");
    ::setenv("BRIMLOW_DEBUG", "1", 1);
    w_.emplace();
    w_->label = "overlay-1";
    w_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w_->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(w_->window), GTK_WIDGET(w_->view));
    gtk_widget_show_all(w_->window);
  }
  void TearDown() override {
    if (!w_) return;
    GtkWidget* window = w_->window;
    w_.reset();
    gtk_widget_destroy(window);
  }

  // An event made in `window` (the test's window when none).
  GdkEvent* event(GdkEventType type, GdkWindow* window = nullptr) {
    GdkEvent* e = gdk_event_new(type);
    e->any.window = GDK_WINDOW(g_object_ref(window ? window : gtk_widget_get_window(w_->window)));
    if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) {
      e->key.keyval = GDK_KEY_Escape;
      e->key.string = g_strdup("");
    } else if (type != GDK_MOTION_NOTIFY) {
      e->button.button = 1;
    }
    return e;
  }

  static inline std::filesystem::path home_;
  static inline std::optional<test::PrivateDisplay> display_;
  static inline std::string failure_;
  std::optional<WebWindow> w_;
};

TEST_F(HeldInputTest, AnEscapeWaitsOnlyBehindInputThePageIsStillToTake) {
  const gint64 now = g_get_monotonic_time();
  struct Case {
    const char* name;
    bool page_ready;
    gint64 down_for_us;  // loading: how long the page has not run
    GdkEventType held;   // GDK_NOTHING: nothing held
    bool in_flight;
    gint64 probe_asked_us;  // how long ago the probe in flight was asked
    bool visible;
    bool waits;
  };
  const Case cases[] = {
      {"loading, a press held", false, 2 * kSecondUs, GDK_BUTTON_PRESS, false, 0, true, true},
      {"loading, pointer moves only", false, 2 * kSecondUs, GDK_MOTION_NOTIFY, false, 0, true,
       false},
      {"loading, nothing made", false, 2 * kSecondUs, GDK_NOTHING, false, 0, true, false},
      {"loading for 11 s, a press held", false, 11 * kSecondUs, GDK_BUTTON_PRESS, false, 0, true,
       false},
      {"hidden, a press held", false, 2 * kSecondUs, GDK_BUTTON_PRESS, false, 0, false, false},
      {"ran, a key in flight", true, 0, GDK_NOTHING, true, kSecondUs / 10, true, true},
      {"ran, the key left unanswered 2 s", true, 0, GDK_NOTHING, true, 2 * kSecondUs, true, false},
      {"ran, nothing in flight", true, 0, GDK_NOTHING, false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebWindow& w = *w_;
    drop_held_input(w);
    w.page_ready = c.page_ready;
    w.page_down_since = c.page_ready ? 0 : now - c.down_for_us;
    if (c.held != GDK_NOTHING) w.held_input.push_back(event(c.held));
    w.input_in_flight = c.in_flight;
    w.probe_asked_at = c.in_flight ? now - c.probe_asked_us : 0;
    if (c.visible) {
      gtk_widget_show(w.window);
    } else {
      gtk_widget_hide(w.window);
    }
    EXPECT_EQ(escape_waits_in_line(w), c.waits);
  }
}

// A probe whose page never answers must not hold the next session's input back.
TEST_F(HeldInputTest, TheEndOfASessionStopsWaitingForInputInFlightAndSaysWhatItDropped) {
  WebWindow& w = *w_;
  w.page_ready = true;
  w.input_in_flight = true;
  w.escape_in_flight = true;
  w.probe_asked_at = g_get_monotonic_time();
  w.held_input.push_back(event(GDK_KEY_PRESS));
  w.held_input.push_back(event(GDK_BUTTON_PRESS));
  const std::uint64_t probe = w.input_probe;

  ::testing::internal::CaptureStderr();
  drop_held_input(w);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(w.input_in_flight);
  EXPECT_FALSE(w.escape_in_flight);
  EXPECT_EQ(w.probe_asked_at, 0);
  EXPECT_NE(w.input_probe, probe) << "a late answer of the old probe would still count";
  EXPECT_TRUE(w.held_input.empty());
  EXPECT_FALSE(escape_waits_in_line(w));
  EXPECT_NE(said.find("window overlay-1: no longer waiting for its page to take the input"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("window overlay-1: 2 held input event(s) dropped with what it showed, the "
                      "first a key Escape press"),
            std::string::npos)
      << said;
}

TEST_F(HeldInputTest, EveryDropOfInputSaysWhatWentAndWhy) {
  WebWindow& w = *w_;

  // Past the bound when a page that ended gets back what it was handed: the oldest go.
  w.backdrop_area = nullptr;
  for (int i = 0; i < 16384; ++i) w.held_input.push_back(event(GDK_MOTION_NOTIFY));
  w.input_unanswered.push_back(event(GDK_BUTTON_PRESS));
  ::testing::internal::CaptureStderr();
  input_of_ended_page(w, true);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.held_input.size(), 16383u);
  EXPECT_NE(said.find("window overlay-1: a held button 1 press is dropped: 16385 events wait for "
                      "its page, which gets the latest"),
            std::string::npos)
      << said.substr(0, 1000);
  drop_held_input(w);

  // The page that ended takes with it what was made for it.
  w.held_input.push_back(event(GDK_BUTTON_RELEASE));
  ::testing::internal::CaptureStderr();
  input_of_ended_page(w, false);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.held_input.empty());
  EXPECT_NE(said.find("window overlay-1: 1 held input event(s) dropped with the page they were "
                      "made for, the first a button 1 release"),
            std::string::npos)
      << said;

  // Made in a window that is gone by the time the page takes input.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(other);
  GdkEvent* orphan = event(GDK_KEY_PRESS, gtk_widget_get_window(other));
  gtk_widget_destroy(other);
  w.held_input.push_back(orphan);
  w.page_ready = true;
  ::testing::internal::CaptureStderr();
  release_held_input(w);
  for (int i = 0; i < 100 && !w.held_input.empty(); ++i) g_main_context_iteration(nullptr, FALSE);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.held_input.empty());
  EXPECT_NE(said.find("window overlay-1: a held key Escape press is dropped: the window it was "
                      "made in is gone"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace brimlow::shell::gtk
