// The input of a window, handed to its page one event at a time (WindowConfig::ordered_input).
// - A window over a native image shows at once, also while its page still loads (a fresh web
//   process), and a shown window's page loads again after its process ended: keys and clicks made
//   meanwhile would reach a document without listeners, or none, and be lost. They are held until
//   the page has made its first call, and handed over behind the events held for it (its
//   session).
// - WebKit passes keys and mouse events to the page in two queues of their own: on a busy page a
//   key pressed after a drag reaches it before the drag's mouse events do (a tool chosen before the
//   last shape was committed, Enter copying without it). So each event goes to the page only once
//   the page has taken the one before: a script call after it returns once the page has handled
//   everything sent before that call. WebKit may hold a mouse event back a while after that (it
//   waits for a paint), so after a press or a release the page's own count of presses and
//   releases must have caught up too. The page counts pointer events: WebKit sends no mouse
//   events to a disabled control, but pointer events still. A count that does not catch up
//   within the wait is taken as it is, so one press the page never saw costs once, not on every
//   later event. Motions that come meanwhile are kept as the last one.
// - A key its page leaves unclaimed comes back from the view, once the page has seen it, to go
//   on to the window (its shortcuts). The view takes the next key event for that hand-back, so
//   the copy must go through at once: held behind later keys, it would take the place of the
//   next of them (an Enter lost, the tool key given twice). Keys passed to the view carry a mark
//   in their state, which the view's copy keeps: a key typed again in the same millisecond looks
//   the same otherwise.
// - For a double (or triple) click GDK queues a plain press followed by a double press; the view
//   leaves out a plain press that such a press follows in GDK's queue and makes its mouse press of
//   the double one. A held plain press has the held queue after it, where the view cannot look:
//   it is left out here, or the page would get a third press, and no double click.
// - A probe the page has not answered within about a second makes it count as not answering
//   (page_answers_input): WebKit's own check starts only with input it sends, and the input waits
//   here meanwhile, so an Escape handed to such a page last, or held for it, is taken by the shell
//   instead (escape_fallback). Other input stays held, in order, however long the page is busy:
//   passed on meanwhile, a click would reach the page before the keys typed before it.
// - An Escape made while the page loads waits behind what was made before it; the shell takes it
//   only once the page has not run for a good while (escape_fallback). So does one that a global
//   shortcut took from the window (the capture session's Escape, a key grab on the root window):
//   it may be meant to end a text typed before it, not the session.
// - A window over a native image keeps what it hands to the view until the page answers after the
//   image was set: a page whose process had ended unseen (killed just before a session) has then
//   taken none of it, and the page loaded again is handed all of it.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "shell/gtk_app.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::shell::gtk {

namespace {

// A page that never calls keeps the latest input only. Room for a long burst of typing (each
// key a press and a release, with shift) behind a page that is busy for seconds.
constexpr std::size_t kMostHeld = 16384;
// Returns once the page has handled what was sent to it before: how many presses, releases and
// keys it has seen (kCountButtons). A button pressed while another is down comes as a pointer
// move with a button of its own.
constexpr std::string_view kTaken = "return window.__brimlowButtons ?? -1;";
constexpr std::string_view kCountButtons =
    "window.__brimlowButtons = 0;"
    "for (const type of ['pointerdown', 'pointerup', 'pointermove', 'keydown', 'keyup'])"
    "  addEventListener(type, (e) => {"
    "    if (!e.isTrusted || (type === 'pointermove' && e.button < 0)) return;"
    "    window.__brimlowButtons += 1;"
    "  }, true);";
// Set in the state of a key passed to the view, whose hand-back keeps it. Unused by GDK, X and
// input methods.
constexpr guint kPassedMark = GDK_MODIFIER_RESERVED_29_MASK;
// Asked again this often while the page has not seen every press, release and key; once its count
// has stood still this long the next event goes anyway (one WebKit never handed over must not
// stop the input).
constexpr guint kAskAgainMs = 5;
constexpr gint64 kWaitMostUs = 1'000'000;
// A probe that fails (the page loads again, or its process ended and WebKit tells of it next) is
// asked again this often, the event kept in flight; past kWaitMostUs the next event goes anyway.
constexpr guint kAskAfterFailureMs = 50;
// A page that leaves a probe unanswered this long counts as not answering.
constexpr gint64 kAnswerMostUs = 1'000'000;
// An Escape held while the page loads goes to the shell once the page has not run for this long.
constexpr gint64 kLoadingEscapeMostUs = 10'000'000;

// What an event is, for the lines that tell of input dropped.
std::string describe(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const char* name = gdk_keyval_name(event->key.keyval);
      return fmt::format("key {} {}", name ? name : "?",
                         event->type == GDK_KEY_PRESS ? "press" : "release");
    }
    case GDK_BUTTON_PRESS: return fmt::format("button {} press", event->button.button);
    case GDK_2BUTTON_PRESS: return fmt::format("button {} double press", event->button.button);
    case GDK_3BUTTON_PRESS: return fmt::format("button {} triple press", event->button.button);
    case GDK_BUTTON_RELEASE: return fmt::format("button {} release", event->button.button);
    case GDK_MOTION_NOTIFY: return "pointer move";
    case GDK_SCROLL: return "scroll";
    default: return fmt::format("event of type {}", static_cast<int>(event->type));
  }
}

bool is_multi_press(const GdkEvent* event) {
  return event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

// A plain press the view leaves out: a double or triple press made of it comes next in GDK's
// queue.
bool press_left_out(const GdkEvent* event) {
  if (event->type != GDK_BUTTON_PRESS) return false;
  GdkEvent* next = gdk_event_peek();
  const bool multi = next && is_multi_press(next);
  if (next) gdk_event_free(next);
  return multi;
}

bool is_pointer(GdkEventType type) {
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL: return true;
    default: return false;
  }
}

bool is_key(GdkEventType type) { return type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE; }

// A key about to go to the view: its hand-back is known by the mark.
void mark_passed(GdkEvent* event) {
  if (is_key(event->type)) event->key.state |= kPassedMark;
}

// True for the view's hand-back of a key passed to it before.
bool handed_back(const GdkEvent* event) {
  return is_key(event->type) && (event->key.state & kPassedMark) != 0;
}

// Keeps the held queue within its bound, the latest input kept.
void trim_held(WebWindow& w) {
  while (w.held_input.size() >= kMostHeld) {
    util::debug_line(fmt::format(
        "window {}: a held {} is dropped: {} events wait for its page, which gets the latest",
        w.label, describe(w.held_input.front()), w.held_input.size()));
    gdk_event_free(w.held_input.front());
    w.held_input.pop_front();
  }
}

struct Probe {
  std::uint64_t window_id = 0;
  std::uint64_t serial = 0;
};

void hand_over_next(WebWindow& w);
void ask(WebWindow& w);

gboolean ask_again(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->ask_source = 0;
  ask(*w);
  return G_SOURCE_REMOVE;
}

void free_events(std::deque<GdkEvent*>& events) {
  for (GdkEvent* event : events) gdk_event_free(event);
  events.clear();
}

// Stops waiting for the page to take what it was handed: the probe in flight no longer counts,
// whenever it is answered (a page that hangs answers late, or never).
void stop_waiting(WebWindow& w) {
  w.input_in_flight = false;
  w.keys_in_flight = false;
  ++w.input_probe;
  w.probe_asked_at = 0;
  w.escape_in_flight = false;
  if (w.ask_source) {
    g_source_remove(w.ask_source);
    w.ask_source = 0;
  }
}

// Forgets the probe in flight and what the page that answered it had seen (a page that went
// answers with an error, or never).
void forget_probe(WebWindow& w) {
  stop_waiting(w);
  w.buttons_sent = 0;  // the next page counts from nought
  w.page_seen = -1;
  w.page_seen_at = 0;
}

bool is_escape_press(const GdkEvent* event) {
  return event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Escape;
}

// The page answered nothing for a while: an Escape it was handed last or that waits for it is
// the shell's (escape_fallback), which ends what the window shows. Later ones reach the shell at
// once (page_answers_input).
void take_unanswered_escape(WebWindow& w) {
  if (!w.config.escape_fallback || !gtk_widget_get_visible(w.window)) return;
  if (!std::exchange(w.escape_in_flight, false)) {
    const auto held = std::find_if(w.held_input.begin(), w.held_input.end(), is_escape_press);
    if (held == w.held_input.end()) return;
    gdk_event_free(*held);
    w.held_input.erase(held);
  }
  // May hide the window and drop what it holds.
  (void)w.app->on_escape_key(w);
}

// How much longer an Escape may wait for a page that has not run yet.
gint64 loading_escape_left_us(const WebWindow& w) {
  if (!w.page_down_since) return kLoadingEscapeMostUs;
  return w.page_down_since + kLoadingEscapeMostUs - g_get_monotonic_time();
}

gboolean on_loading_escape_late(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->loading_escape_timeout = 0;
  if (w->page_ready) return G_SOURCE_REMOVE;
  util::debug_line(
      fmt::format("the page of window {} has not run for {} ms: the Escape held for "
                  "it goes to the shell",
                  w->label, (kLoadingEscapeMostUs - loading_escape_left_us(*w)) / 1000));
  take_unanswered_escape(*w);
  return G_SOURCE_REMOVE;
}

// An Escape was held for a page that loads: it waits its turn, until the page has not run for
// a good while.
void hold_escape_while_loading(WebWindow& w) {
  if (!w.config.escape_fallback || w.loading_escape_timeout) return;
  const gint64 left_ms = std::max<gint64>(loading_escape_left_us(w), 0) / 1000 + 1;
  w.loading_escape_timeout = g_timeout_add(static_cast<guint>(left_ms), on_loading_escape_late, &w);
}

void stop_loading_escape_clock(WebWindow& w) {
  if (w.loading_escape_timeout) {
    g_source_remove(w.loading_escape_timeout);
    w.loading_escape_timeout = 0;
  }
}

gboolean on_answer_late(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->answer_timeout = 0;
  if (!w->probe_asked_at) return G_SOURCE_REMOVE;
  const gint64 waited = g_get_monotonic_time() - w->probe_asked_at;
  if (waited < kAnswerMostUs) {  // a later probe: its own second
    w->answer_timeout =
        g_timeout_add(static_cast<guint>((kAnswerMostUs - waited) / 1000 + 1), on_answer_late, w);
    return G_SOURCE_REMOVE;
  }
  util::debug_line(fmt::format("the page of window {} has not answered its input for {} ms",
                               w->label, waited / 1000));
  take_unanswered_escape(*w);
  return G_SOURCE_REMOVE;
}

void on_taken(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool answered = value != nullptr;
  const double seen = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  WebWindow* w = live_window(WEBKIT_WEB_VIEW(view));
  if (!w || w->id != probe->window_id || w->input_probe != probe->serial) return;
  const gint64 now = g_get_monotonic_time();
  if (!answered) {
    // The page cannot answer: it loads again, or its process ended and WebKit tells of that
    // next (the event may not have reached it: it stays in flight until then). One that keeps
    // failing otherwise is not waited for.
    if (now - w->probe_asked_at < kWaitMostUs) {
      w->ask_source = g_timeout_add(kAskAfterFailureMs, ask_again, w);
      return;
    }
  } else {
    w->probe_asked_at = 0;
    w->escape_in_flight = false;
    page_answered(*w);
    if (seen > w->page_seen) {
      w->page_seen = seen;
      w->page_seen_at = now;
    }
    if (seen >= 0 && seen < static_cast<double>(w->buttons_sent) &&
        now - std::max(w->input_sent_at, w->page_seen_at) < kWaitMostUs) {
      w->ask_source = g_timeout_add(kAskAgainMs, ask_again, w);
      return;
    }
    // The page's count as it is: a press it never saw (or saw twice) is not waited for again.
    if (seen >= 0 && seen != static_cast<double>(w->buttons_sent)) {
      util::debug_line(fmt::format("window {}: its page saw {} presses and releases of {}",
                                   w->label, seen, w->buttons_sent));
      w->buttons_sent = static_cast<std::uint64_t>(seen);
    }
  }
  w->probe_asked_at = 0;
  w->input_in_flight = false;
  hand_over_next(*w);
}

void ask(WebWindow& w) {
  if (!w.probe_asked_at) w.probe_asked_at = g_get_monotonic_time();
  if (!w.answer_timeout) {
    w.answer_timeout = g_timeout_add(static_cast<guint>(kAnswerMostUs / 1000), on_answer_late, &w);
  }
  webkit_web_view_call_async_javascript_function(
      w.view, kTaken.data(), static_cast<gssize>(kTaken.size()), nullptr, nullptr, nullptr, nullptr,
      on_taken, new Probe{w.id, ++w.input_probe});
}

// Whether the page counts the event: a key, or a mouse press or release it sees.
bool page_counts(const GdkEvent* event) {
  return is_key(event->type) || event->type == GDK_BUTTON_RELEASE || is_multi_press(event) ||
         (event->type == GDK_BUTTON_PRESS && !press_left_out(event));
}

// An event just passed to the view (`counted`: one the page counts): the next waits until the
// page has taken it.
void follow(WebWindow& w, const GdkEvent* event, bool counted) {
  if (w.backdrop_area && !w.answered_since_image) {
    if (w.input_unanswered.size() < kMostHeld) {
      w.input_unanswered.push_back(gdk_event_copy(event));
    } else {
      util::debug_line(fmt::format(
          "window {}: a {} is not kept for a page loading again: {} events are kept already",
          w.label, describe(event), w.input_unanswered.size()));
    }
  }
  if (counted) ++w.buttons_sent;
  // Of everything in flight: an Escape among it, and whether it is keys only.
  w.escape_in_flight = (w.input_in_flight && w.escape_in_flight) || is_escape_press(event);
  w.keys_in_flight = (!w.input_in_flight || w.keys_in_flight) && is_key(event->type);
  w.input_in_flight = true;
  w.input_sent_at = g_get_monotonic_time();
  ask(w);
}

// Whether the next held event may go now: nothing is in flight, or keys only and it is a key too
// (WebKit keeps keys in order among themselves; the page's count tells when all are in). Not over
// a native image: keys WebKit still queues would reach the page after the end of the session
// they were made for, and act in the next.
bool may_go(const WebWindow& w) {
  if (!w.page_ready || w.held_input.empty()) return false;
  if (!w.input_in_flight) return true;
  return w.keys_in_flight && !w.backdrop_area && is_key(w.held_input.front()->type);
}

void hand_over_next(WebWindow& w) {
  while (may_go(w)) {
    GdkEvent* event = w.held_input.front();
    w.held_input.pop_front();
    const bool left_out = event->type == GDK_BUTTON_PRESS && !w.held_input.empty() &&
                          is_multi_press(w.held_input.front());
    // As GTK would have handed it over when it came: to the focused widget or the one under the
    // pointer, through any grab. The probe follows it, once WebKit has sent it on.
    const bool window_gone = !event->any.window || gdk_window_is_destroyed(event->any.window);
    if (!left_out && window_gone) {
      util::debug_line(
          fmt::format("window {}: a held {} is dropped: the window it was made in is gone", w.label,
                      describe(event)));
    } else if (!left_out) {
      const bool counted = page_counts(event);
      mark_passed(event);
      w.replaying_input = true;
      gtk_main_do_event(event);
      w.replaying_input = false;
      follow(w, event, counted);
    }
    gdk_event_free(event);
  }
}

// Runs before the widget's own handlers. True when the event is held.
gboolean gate(WebWindow* w, GdkEvent* event) {
  if (w->replaying_input || handed_back(event)) return FALSE;
  auto& held = w->held_input;
  if (event->type == GDK_MOTION_NOTIFY && !held.empty() && held.back()->type == GDK_MOTION_NOTIFY) {
    gdk_event_free(held.back());
    held.back() = gdk_event_copy(event);
    return TRUE;
  }
  w->last_input_at = g_get_monotonic_time();
  trim_held(*w);
  held.push_back(gdk_event_copy(event));
  if (is_escape_press(event) && !w->page_ready) hold_escape_while_loading(*w);
  // Goes at once when it may: as a copy, so that the probe is asked after the view has sent it.
  hand_over_next(*w);
  return TRUE;
}

// Keys come to the window, which passes them to the focused view.
gboolean on_window_key(GtkWidget*, GdkEvent* event, gpointer data) {
  return gate(static_cast<WebWindow*>(data), event);
}

gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
  return is_pointer(event->type) ? gate(static_cast<WebWindow*>(data), event) : FALSE;
}

// After the view's own handler, which passed on a key instead of sending it to the page: that is
// how it hands back a key its page left (the copy goes on to the window), but it does so for the
// next key it gets. A hand-back made while the window was hidden never reaches the view, which
// then passes on the first key of the next show: sent again, it reaches the page.
gboolean on_view_key_after(GtkWidget* view, GdkEvent* event, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->replaying_input || w->sending_again) return FALSE;
  util::debug_line(
      fmt::format("window {}: a key the view passed on is sent to its page again", w->label));
  w->sending_again = true;
  gtk_widget_event(view, event);
  w->sending_again = false;
  return TRUE;
}

gboolean on_release(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->replay_source = 0;
  hand_over_next(*w);
  return G_SOURCE_REMOVE;
}

}  // namespace

void count_page_buttons(WebKitUserContentManager* content) {
  WebKitUserScript* script =
      webkit_user_script_new(kCountButtons.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void hold_input_until_page_runs(WebWindow& w) {
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_window_key), &w);
  g_signal_connect(w.window, "key-release-event", G_CALLBACK(on_window_key), &w);
  g_signal_connect(w.view, "event", G_CALLBACK(on_view_event), &w);
  g_signal_connect_after(w.view, "key-press-event", G_CALLBACK(on_view_key_after), &w);
  g_signal_connect_after(w.view, "key-release-event", G_CALLBACK(on_view_key_after), &w);
}

void release_held_input(WebWindow& w) {
  stop_loading_escape_clock(w);
  forget_probe(w);
  if (w.held_input.empty() || w.replay_source) return;
  // From the loop, after the input that came meanwhile (held behind it).
  w.replay_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_release, &w, nullptr);
}

void drop_held_input(WebWindow& w) {
  stop_loading_escape_clock(w);
  // The next input goes at once, whether or when the page answers for what it was handed.
  if (w.input_in_flight) {
    util::debug_line(fmt::format(
        "window {}: no longer waiting for its page to take the input it was handed", w.label));
  }
  stop_waiting(w);
  if (w.replay_source) {
    g_source_remove(w.replay_source);
    w.replay_source = 0;
  }
  if (!w.held_input.empty()) {
    util::debug_line(
        fmt::format("window {}: {} held input event(s) dropped with what it showed, the first a {}",
                    w.label, w.held_input.size(), describe(w.held_input.front())));
  }
  free_events(w.held_input);
  free_events(w.input_unanswered);
}

void page_answered(WebWindow& w) {
  if (w.answered_since_image) return;
  w.answered_since_image = true;
  free_events(w.input_unanswered);
}

void keep_input_until_answered(WebWindow& w) {
  free_events(w.input_unanswered);
  w.answered_since_image = false;
}

void input_of_ended_page(WebWindow& w, bool keep) {
  forget_probe(w);
  if (!keep) {
    if (!w.held_input.empty()) {
      util::debug_line(fmt::format(
          "window {}: {} held input event(s) dropped with the page they were made for, the "
          "first a {}",
          w.label, w.held_input.size(), describe(w.held_input.front())));
    }
    if (w.replay_source) {
      g_source_remove(w.replay_source);
      w.replay_source = 0;
    }
    free_events(w.held_input);
    free_events(w.input_unanswered);
    return;
  }
  // In the order it was made: what the page was handed, then what waited behind it.
  w.held_input.insert(w.held_input.begin(), w.input_unanswered.begin(), w.input_unanswered.end());
  w.input_unanswered.clear();
  trim_held(w);
  if (!w.held_input.empty()) {
    util::debug_line(fmt::format("window {}: {} input event(s) kept for its page loading again",
                                 w.label, w.held_input.size()));
  }
}

bool escape_waits_in_line(const WebWindow& w) {
  if (!gtk_widget_get_visible(w.window)) return false;
  const bool made = std::ranges::any_of(
      w.held_input, [](const GdkEvent* event) { return event->type != GDK_MOTION_NOTIFY; });
  if (!w.page_ready) return made && loading_escape_left_us(w) > 0;
  return (w.input_in_flight || made) && page_answers_input(w) &&
         webkit_web_view_get_is_web_process_responsive(w.view);
}

void hold_shortcut_escape(WebWindow& w) {
  GdkWindow* window = gtk_widget_get_window(w.window);
  if (!window) return;
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  guint8 group = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Escape, &keys,
                                        &count) &&
      count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  const std::size_t before = w.held_input.size();
  // A press and its release, as the window would have got them.
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = gtk_get_current_event_time();
    event->key.keyval = GDK_KEY_Escape;
    event->key.string = g_strdup("\033");
    event->key.length = 1;
    event->key.hardware_keycode = keycode;
    event->key.group = group;
    if (keyboard) {
      gdk_event_set_device(event, keyboard);
      gdk_event_set_source_device(event, keyboard);
    }
    trim_held(w);
    w.held_input.push_back(event);
  }
  w.last_input_at = g_get_monotonic_time();
  util::debug_line(
      fmt::format("window {}: an Escape the shortcut took waits behind {} held input "
                  "event(s){}",
                  w.label, before, w.input_in_flight ? " and input in flight" : ""));
  if (!w.page_ready) hold_escape_while_loading(w);
  // From the loop, not from inside the shortcut's event filter.
  if (may_go(w) && !w.replay_source) {
    w.replay_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_release, &w, nullptr);
  }
}

void mark_page_down(WebWindow& w) {
  if (!w.page_down_since) w.page_down_since = g_get_monotonic_time();
}

bool page_answers_input(const WebWindow& w) {
  return !w.probe_asked_at || g_get_monotonic_time() - w.probe_asked_at < kAnswerMostUs;
}

}  // namespace brimlow::shell::gtk
