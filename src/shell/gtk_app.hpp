#pragma once
// The GTK side of the desktop shell. Only src/shell includes this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/desktop_app.hpp"

namespace brimlow::shell::gtk {

// True while a GtkApp exists: the process has one shell.
bool shell_exists();

// Any X client may destroy a window of the program. Until GDK has read that it is gone, requests
// on it (a frame being drawn) fail, and GDK ends the program on an X error nobody trapped: such
// errors on a top-level window of the program are passed over. `install_x_error_guard` once after
// GTK is up; `note_toplevel` as each window is realized. Not covered: an error read while GDK
// traps errors (its own handler stands in then), nor one on a child X window of the top level.
void install_x_error_guard();
void note_toplevel(GdkWindow* window);

// Work for the main thread, run in the order it was posted, from one idle source at a time.
// Made with std::make_shared: the idle source holds a weak reference.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  ~MainQueue();
  // False once closed.
  bool post(std::move_only_function<void()> job);
  // Main thread: runs `job` now when nothing is queued before it, else queues it behind what is.
  // False once closed.
  bool run_in_order(std::move_only_function<void()> job);
  // Main thread: drops what is queued; later posts fail.
  void close();

 private:
  static gboolean drain(gpointer weak_self);

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  guint source_ = 0;
  bool closed_ = false;
};

// One web-view window. Lives in GtkApp::windows_ from creation until GTK destroys the window.
struct WebWindow {
  class GtkApp* app = nullptr;
  std::uint64_t id = 0;  // never reused, so a late reply cannot reach a new window of that label
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string url;  // the page, loaded again when its process is renewed
  // Events wait until the page's first call: its listeners exist by then, none before its load.
  bool page_ready = false;
  bool process_ended = false;  // by a crash, until the page loads again
  struct HeldEvent {
    std::string name, target, payload_json;
  };
  std::deque<HeldEvent> held_events;
  // Windows with ordered input (WindowConfig::ordered_input, native_backdrop): input waiting for
  // the page (gtk_held_input.cpp), while it has not run yet or has not taken the event before.
  std::deque<GdkEvent*> held_input;
  bool replaying_input = false;
  bool sending_again = false;  // a key the view passed on instead of sending it (on_view_key_after)
  bool input_in_flight = false;
  std::uint64_t input_probe = 0;  // tells a late answer of an earlier probe
  // Presses, releases and keys passed to the page since it loaded, as the page counts them; the
  // page's own count as last seen, and when it last grew.
  std::uint64_t buttons_sent = 0;
  double page_seen = -1;
  gint64 page_seen_at = 0;
  bool keys_in_flight = false;  // what the page has not taken yet is keys only
  gint64 input_sent_at = 0;
  // When the probe the page has not answered yet was first asked, or 0: a page that leaves it
  // unanswered for long counts as not answering (page_answers_input).
  gint64 probe_asked_at = 0;
  guint answer_timeout = 0;
  bool escape_in_flight = false;     // the event the page has not taken yet is an Escape press
  guint loading_escape_timeout = 0;  // an Escape held while the page loads (escape_fallback)
  // Since when the page has not run: its load was asked for, or its process ended (0 once it
  // has called). An Escape waits for such a page only so long after this.
  gint64 page_down_since = 0;
  gint64 last_input_at = 0;  // when the window last got input it holds or hands on
  // Windows over a native image: whether the page has answered (a call, a probe) since the image
  // was set. Until it has, the input handed to the view is kept too: should its process turn out
  // to have ended before, the page loads again and is handed all of it (input_of_ended_page).
  bool answered_since_image = false;
  std::deque<GdkEvent*> input_unanswered;
  guint ask_source = 0;
  guint replay_source = 0;
  // A window asked to show before its page could draw shows once the page has called (its
  // content is there then), or after a while without.
  bool show_held = false;
  bool focus_held = false;
  guint show_timeout = 0;
  // A page whose load has not even started a while after it was asked for is loaded again
  // (watch_page_run).
  guint run_watch = 0;
  guint run_wait_s = 0;
  bool load_committed = false;

  // Windows with a native backdrop (gtk_backdrop.cpp): the drawing area beneath the view, the
  // surface wrapping the image's memory and what keeps that memory alive.
  GtkWidget* backdrop_area = nullptr;
  cairo_surface_t* backdrop_surface = nullptr;
  std::shared_ptr<const void> backdrop_owner;
  // From a new image until the page has drawn a frame over it the view is not painted: WebKit
  // would hold the whole window's paint until the page's next frame arrives, while the image
  // alone can be on the screen at once. `held_dim` darkens the image meanwhile.
  bool view_held = false;
  double held_dim = 0;
  std::uint64_t hold_serial = 0;  // tells a late answer of an earlier hold's probe
  bool hold_probing = false;
  bool frame_answered = false;  // the page has drawn since the show: its next frame is shown
  guint hold_timeout = 0;
  guint take_frame_source = 0;
  // The size the window was last shaped for (WindowConfig::card_margin without a compositor).
  int shaped_width = 0;
  int shaped_height = 0;

  WebWindow() = default;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;
  ~WebWindow();
};

// Native backdrops (gtk_backdrop.cpp).
// Builds the window's content: the drawing area with the view laid over it.
GtkWidget* make_backdrop_content(WebWindow& w);
// Replaces or clears the image (checked by the caller).
void set_backdrop(WebWindow& w, std::optional<Backdrop> backdrop);
// After a show: asks the page for its next frame and paints the view again once it is there.
void reveal_when_drawn(WebWindow& w);
// The page of a shown, held window has run since it loaded: what reveal_when_drawn put off.
void page_ran_while_held(WebWindow& w);
// The page of a shown window loads again (its process ended): the image shows alone, dimmed,
// until the page has drawn over it again.
void hold_view_until_drawn(WebWindow& w);
// Input handed to the page one event at a time (gtk_held_input.cpp).
// Holds the window's key and pointer input while its page has not run yet or has not taken the
// event before.
void hold_input_until_page_runs(WebWindow& w);
// Has the pages of `content` count the presses and releases they see.
void count_page_buttons(WebKitUserContentManager* content);
// The page has run: hands the held input to the view, in order.
void release_held_input(WebWindow& w);
// The window was hidden: its held input belonged to a session that is over.
void drop_held_input(WebWindow& w);
// The page called or answered a probe (main thread).
void page_answered(WebWindow& w);
// A window over a native image got a new image: what the page is handed from now on is kept
// until it answers.
void keep_input_until_answered(WebWindow& w);
// The page's process ended. `keep`: the input handed to the page since its image was set, and
// what was held behind it, waits for the page that loads next; else what was made for the page
// that went is dropped.
void input_of_ended_page(WebWindow& w, bool keep);
// False while the page has left a probe of its input unanswered for about a second (it is busy or
// stopped, or its process ended unseen): WebKit itself sees nothing wrong while no input reaches
// the view, and the input waits here.
bool page_answers_input(const WebWindow& w);
// An Escape made now waits behind input its page has not taken yet (held while it loads, or
// handed to it and not answered yet), rather than going to the shell at once (escape_fallback).
// Not behind pointer moves alone (they change nothing an Escape means), not for a page that has
// not run for a long while nor one that has stopped answering.
bool escape_waits_in_line(const WebWindow& w);
// An Escape a global shortcut took from the window (its press and release): it waits its turn
// behind what the window holds, as if the window had got it. Only where escape_waits_in_line.
void hold_shortcut_escape(WebWindow& w);
// The page stopped running (its load was asked for, its process ended), unless it was already.
void mark_page_down(WebWindow& w);
// The window of a view, while the shell and the window live (main thread).
WebWindow* live_window(WebKitWebView* view);

class GtkApp final : public DesktopApp {
 public:
  GtkApp();
  ~GtkApp() override;

  std::expected<std::filesystem::path, std::string> config_dir() const override;
  std::expected<Window, std::string> create_window(const WindowConfig& config) override;
  std::expected<Window, std::string> declared_window(std::string_view label) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;
  bool run_on_main(std::move_only_function<void()> fn) override;
  bool post_to_main(std::move_only_function<void()> fn) override;
  bool is_main_thread() const override;
  void settle_hidden_windows(std::chrono::milliseconds most) override;
  bool take_escape_in_line() override;
  void exit(int code) override;
  void restart() override;

  std::expected<void, std::string> build(AppManifest manifest) override;
  double screen_scale() override;
  int run() override;
  void set_end_signal_handler(std::function<void(App&)> handler) override;

  // Called from GTK and WebKit signal handlers (main thread).
  void on_close_requested(WebWindow& w);
  void on_destroyed(WebWindow& w);
  void on_destroyed_from_outside(WebWindow& w);
  void on_focus_changed(WebWindow& w, bool focused);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  WebWindow* find_by_view(WebKitWebView* view);
  // The page of `w` made its first call since it loaded: the events held for it go out.
  void page_called(WebWindow& w);
  // True when the show waits for the page (see WebWindow::show_held).
  bool hold_show(WebWindow& w, bool focus);
  void release_show(WebWindow& w);
  // The view's web process ended other than by the shell's own wish.
  void on_process_ended(WebWindow& w);
  // The view began to show the page it was asked to load.
  void page_committed(WebWindow& w);
  // Escape in a window with WindowConfig::escape_fallback: true when the shell took it (the page
  // cannot), false to let the page have it.
  bool on_escape_key(WebWindow& w);

 protected:
  std::expected<void, std::string> act_on_window(std::string_view label,
                                                 WindowAction action) override;
  std::expected<WindowFacts, std::string> window_facts(std::string_view label) override;

 private:
  // All below: main thread only.
  WebWindow* find(std::string_view label);
  bool window_alive(std::uint64_t id) const;
  std::expected<Window, std::string> create_window_here(const WindowConfig& config);
  std::expected<void, std::string> act_here(WebWindow& w, WindowAction action);
  WindowFacts facts_here(WebWindow& w);
  void deliver(WebWindow& w, std::string_view event, std::string_view target,
               std::string_view payload_json);
  // True when the exit goes ahead.
  bool handle_exit_request(std::optional<int> code, bool restart);
  void relaunch();
  static gboolean load_deferred(gpointer self);
  // WebKit's context, set up by the first window, so a start reaches its tray before WebKit.
  void ensure_context();
  void load_page(WebWindow& w);
  // The window manager's frame of a window over a native image that is being hidden.
  void remember_frame(WebWindow& w);
  void watch_page_run(WebWindow& w, guint wait_s);
  // After a window of `group` was hidden, made hidden or destroyed: the group's idle clock
  // starts again when none of its windows shows.
  void group_hidden(PageProcess group);
  void group_shown(const WindowConfig& config);
  void stop_idle_clock(PageProcess group);
  bool group_visible(PageProcess group) const;
  static gboolean on_group_idle(gpointer data);
  void act_on_idle_group(PageProcess group);
  // Loads the pages of `group` again in a fresh process: every window's (a renewal), or only
  // those whose process ended.
  void reload_group(PageProcess group, bool only_ended);
  static gboolean on_reload_ended(gpointer data);
  // Delivers events in the order they were sent, from whichever thread.
  std::expected<void, std::string> send_in_order(std::move_only_function<void()> send);

  // IPC (gtk_ipc.cpp).
  Responder make_responder(WebKitURISchemeRequest* request, std::uint64_t window_id);
  void finish_reply(WebKitURISchemeRequest* request, std::uint64_t window_id, Reply reply,
                    bool strips);
  void run_shell_operation(WebWindow& caller, Invoke& call);
  void open_folder_dialog(WebWindow& caller, const nlohmann::json& args, Responder responder);

  std::thread::id main_thread_;
  // The executable as it was at start: an update may replace the file behind /proc/self/exe.
  std::string executable_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::optional<AppManifest> manifest_;
  std::string served_policy_;  // the policy with every script digest
  // HTML pages with inline scripts of their own: the policy with those digests added too.
  std::map<std::string, std::string, std::less<>> page_policies_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::uint64_t next_window_id_ = 1;
  std::function<void(App&)> end_signal_handler_;
  std::vector<guint> signal_sources_;
  // The pages of the windows that build() makes: loaded once the loop has run the setup step and
  // the events it started (the tray's registration), so the web processes start after them.
  std::vector<std::pair<std::uint64_t, std::string>> deferred_loads_;
  bool defer_loads_ = false;
  // The sources run() adds that hold `this`: removed when the shell goes before they ran.
  guint setup_source_ = 0;
  guint load_deferred_source_ = 0;
  bool context_ready_ = false;
  std::map<PageProcess, guint> idle_sources_;
  // Of groups whose windows renew the process when shown: how often the group was shown since
  // its pages loaded, and which groups show now (a show period counts once).
  std::map<PageProcess, int> shows_since_load_;
  std::set<PageProcess> showing_;
  std::map<PageProcess, guint> reload_sources_;
  // Main thread: the frames of windows over a native image hidden since the last grab.
  std::vector<unsigned long> hidden_frames_;
  // What a page keeps outside its process (shell operation window.keep_draft), by window label:
  // it outlives a renewal or a crash of the process, until the program ends.
  struct KeptDraft {
    std::optional<std::string> text;  // none: the page has no unsaved edits
    // The newest draft's number from the page now loaded; a page loaded again counts afresh.
    std::optional<std::uint64_t> sequence;
  };
  std::map<std::string, KeptDraft, std::less<>> drafts_;
  bool in_loop_ = false;
  bool quitting_ = false;
  bool relaunch_ = false;
  int exit_code_ = 0;
};

}  // namespace brimlow::shell::gtk
