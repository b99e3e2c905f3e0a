// Input held for a page that has not run yet. A window over a native image shows at once, also
// while its page still loads (a fresh web process): the keys and clicks made meanwhile would reach
// a document without listeners, or none, and be lost. They are kept as they came and handed to the
// view once the page has made its first call, behind the events held for it (its session).

#include "shell/gtk_app.hpp"

namespace brimlow::shell::gtk {

namespace {

// A page that never calls keeps the latest input only; motions in a row are kept as the last.
constexpr std::size_t kMostHeld = 512;

bool is_input(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL: return true;
    default: return false;
  }
}

// Runs before the widget's own handlers: keys on the window (which passes them to the focused
// view), pointer input on the view.
gboolean on_input_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!is_input(event->type) || w->replaying_input) return FALSE;
  // Input that comes while held input waits is held behind it.
  if (w->page_ready && w->held_input.empty()) return FALSE;
  auto& held = w->held_input;
  if (event->type == GDK_MOTION_NOTIFY && !held.empty() && held.back()->type == GDK_MOTION_NOTIFY) {
    gdk_event_free(held.back());
    held.back() = gdk_event_copy(event);
    return TRUE;
  }
  if (held.size() == kMostHeld) {
    gdk_event_free(held.front());
    held.pop_front();
  }
  held.push_back(gdk_event_copy(event));
  return TRUE;
}

gboolean replay_held_input(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->replay_source = 0;
  if (!w->page_ready) return G_SOURCE_REMOVE;  // the page went again: held on for the next one
  w->replaying_input = true;
  while (!w->held_input.empty()) {
    GdkEvent* event = w->held_input.front();
    w->held_input.pop_front();
    // As GTK would have handed it over when it came: to the focused widget or the one under the
    // pointer, through any grab.
    if (event->any.window && !gdk_window_is_destroyed(event->any.window)) {
      gtk_main_do_event(event);
    }
    gdk_event_free(event);
  }
  w->replaying_input = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void hold_input_until_page_runs(WebWindow& w) {
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_input_event), &w);
  g_signal_connect(w.window, "key-release-event", G_CALLBACK(on_input_event), &w);
  g_signal_connect(w.view, "event", G_CALLBACK(on_input_event), &w);
}

void release_held_input(WebWindow& w) {
  if (w.held_input.empty() || w.replay_source) return;
  // From the loop, after the input that came meanwhile (held behind it).
  w.replay_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, replay_held_input, &w, nullptr);
}

void drop_held_input(WebWindow& w) {
  if (w.replay_source) {
    g_source_remove(w.replay_source);
    w.replay_source = 0;
  }
  for (GdkEvent* event : w.held_input) gdk_event_free(event);
  w.held_input.clear();
}

}  // namespace brimlow::shell::gtk
