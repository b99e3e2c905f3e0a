// The desktop shell's life: the main-thread queue, building from the manifest, the event loop,
// exit and restart, and events to the pages.

#include "shell/gtk_app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "product.hpp"
#include "shell/page_policy.hpp"
#include "util/diagnostics.hpp"
#include "util/end_signals.hpp"
#include "util/os_error.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <gdk/gdkx.h>

namespace brimlow::shell::gtk {

namespace {

// How long a page may take to call after its load before it is loaded again, at first and at
// most: a loaded machine takes a few seconds.
constexpr guint kFirstRunWaitS = 15;
constexpr guint kMostRunWaitS = 120;

// The scheme callbacks outlive nothing: WebKit's default context keeps them for the process, so
// they reach the shell through this pointer, cleared when the shell goes.
GtkApp* g_shell = nullptr;

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (g_shell) {
    g_shell->serve_asset(request);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell has ended");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (g_shell) {
    g_shell->serve_ipc(request);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell has ended");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void set_default_icon(const std::vector<std::uint8_t>& rgba) {
  constexpr int kSide = 32;
  if (rgba.size() != kSide * kSide * 4) return;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

// The running program's own command line, as it was started.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The path of the running executable, read once at start.
std::string own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// JavaScript run in a page to hand it an event. The three values arrive as arguments, never as
// part of the code.
constexpr std::string_view kDeliverEvent =
    "const ipc = window.__BRIMLOW_IPC__;"
    "if (ipc && typeof ipc.deliver === 'function')"
    "  ipc.deliver(name, target === '' ? null : target, payloadJson);";

void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // A page that throws in its listener is the page's business; there is no one to tell.
  if (error) g_error_free(error);
}

// The X ids of the top-level windows realized so far. Kept after a window goes: errors of
// requests sent before GDK learnt of its end may still come in.
std::mutex g_toplevels_mutex;
std::vector<unsigned long> g_toplevels;
XErrorHandler g_gdk_x_error = nullptr;

// Xlib calls it on whichever thread read the error.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    bool ours = false;
    {
      std::lock_guard lock(g_toplevels_mutex);
      ours = std::ranges::find(g_toplevels, error->resourceid) != g_toplevels.end();
    }
    if (ours) {
      util::debug_line(fmt::format("X error {} of request {} on the gone window {:#x}: passed over",
                                   error->error_code, error->request_code, error->resourceid));
      return 0;
    }
  }
  return g_gdk_x_error ? g_gdk_x_error(display, error) : 0;
}

}  // namespace

void install_x_error_guard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  if (previous != on_x_error) g_gdk_x_error = previous;
}

void note_toplevel(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  const unsigned long id = GDK_WINDOW_XID(window);
  std::lock_guard lock(g_toplevels_mutex);
  if (std::ranges::find(g_toplevels, id) == g_toplevels.end()) g_toplevels.push_back(id);
}

bool shell_exists() { return g_shell != nullptr; }

WebWindow* live_window(WebKitWebView* view) {
  return g_shell ? g_shell->find_by_view(view) : nullptr;
}

// ---- MainQueue ----

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (source_ == 0) {
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                              new std::weak_ptr<MainQueue>(weak_from_this()),
                              [](gpointer p) { delete static_cast<std::weak_ptr<MainQueue>*>(p); });
  }
  return true;
}

bool MainQueue::run_in_order(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!jobs_.empty()) {
      jobs_.push_back(std::move(job));
      return true;  // the idle source exists while jobs are queued
    }
  }
  // Nothing earlier is waiting; a job posted from now on is later than this one anyway.
  job();
  return true;
}

void MainQueue::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a dropped job may hold a reply that posts again (and fails).
}

gboolean MainQueue::drain(gpointer data) {
  // Kept alive by this reference while its jobs run, even if one of them ends the shell.
  const std::shared_ptr<MainQueue> self = static_cast<std::weak_ptr<MainQueue>*>(data)->lock();
  if (!self) return G_SOURCE_REMOVE;
  std::size_t budget = 0;
  {
    std::lock_guard lock(self->mutex_);
    budget = self->jobs_.size();
  }
  // One at a time, so that the queue is empty only once everything posted has run (see
  // run_in_order); what is posted meanwhile waits for the next round, so the loop goes on.
  for (; budget > 0; --budget) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->jobs_.empty()) break;
      job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
    }
    // Runs from a GLib callback: an exception would end the program.
    try {
      job();
      job = nullptr;
    } catch (const std::exception& e) {
      util::write_diagnostic("[brimlow] ", fmt::format("a main-thread job failed: {}", e.what()));
    } catch (...) {
      util::write_diagnostic("[brimlow] ", "a main-thread job failed");
    }
  }
  std::lock_guard lock(self->mutex_);
  if (self->closed_ || self->jobs_.empty()) {
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// ---- GtkApp ----

GtkApp::GtkApp() : main_thread_(std::this_thread::get_id()), executable_(own_executable()) {
  g_shell = this;
}

GtkApp::~GtkApp() {
  for (guint source : signal_sources_) g_source_remove(source);
  for (const auto& [group, source] : idle_sources_) g_source_remove(source);
  for (const auto& [group, source] : reload_sources_) g_source_remove(source);
  if (setup_source_) g_source_remove(setup_source_);
  if (load_deferred_source_) g_source_remove(load_deferred_source_);
  // Closed first: a task waiting in run_on_main is released (it gets false) instead of holding
  // up the wait for the tasks.
  queue_->close();
  stop_tasks();
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    if (w->backdrop_area) g_signal_handlers_disconnect_by_data(w->backdrop_area, w.get());
    gtk_widget_destroy(w->window);
  }
  windows_.clear();
  if (g_shell == this) g_shell = nullptr;
}

std::expected<std::filesystem::path, std::string> GtkApp::config_dir() const {
  return resolve_config_dir();
}

bool GtkApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool GtkApp::run_on_main(std::move_only_function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!queue_->post([fn = std::move(fn), done]() mutable {
        fn();
        done->set_value();
      })) {
    return false;
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before the job ran
  }
}

bool GtkApp::post_to_main(std::move_only_function<void()> fn) {
  return queue_->post(std::move(fn));
}

std::expected<void, std::string> GtkApp::build(AppManifest manifest) {
  if (!is_main_thread()) return std::unexpected("the shell must be built on the main thread");
  if (manifest_) return std::unexpected("the shell is built already");
  manifest_ = std::move(manifest);
  served_policy_ =
      policy_with_digests(manifest_->content_security_policy, manifest_->assets.script_digests);
  for (const PageScriptDigests& page : manifest_->assets.inline_script_digests) {
    if (page.digests.empty()) continue;
    std::vector<std::string_view> digests(manifest_->assets.script_digests.begin(),
                                          manifest_->assets.script_digests.end());
    digests.insert(digests.end(), page.digests.begin(), page.digests.end());
    page_policies_.emplace(page.page,
                           policy_with_digests(manifest_->content_security_policy, digests));
  }

  for (const WindowConfig& config : manifest_->windows) {
    if (auto ok = check_window_label(config.label); !ok) return std::unexpected(ok.error());
  }
  set_default_icon(manifest_->default_icon_rgba);
  return {};
}

void GtkApp::ensure_context() {
  if (context_ready_) return;
  context_ready_ = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  // Pages come from memory; a page cache would only hold a second copy of them.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

double GtkApp::screen_scale() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

gboolean GtkApp::load_deferred(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  app->load_deferred_source_ = 0;
  app->defer_loads_ = false;
  for (const auto& [id, url] : std::exchange(app->deferred_loads_, {})) {
    for (auto& [label, w] : app->windows_) {
      if (w->id == id) app->load_page(*w);
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkApp::load_page(WebWindow& w) {
  if (defer_loads_) {
    deferred_loads_.emplace_back(w.id, w.url);
    return;
  }
  w.load_committed = false;
  mark_page_down(w);
  webkit_web_view_load_uri(w.view, w.url.c_str());
  watch_page_run(w, kFirstRunWaitS);
}

void GtkApp::page_committed(WebWindow& w) {
  w.load_committed = true;
  if (w.run_watch) {
    g_source_remove(w.run_watch);
    w.run_watch = 0;
  }
}

void GtkApp::remember_frame(WebWindow& w) {
  GdkWindow* window = gtk_widget_get_window(w.window);
  if (!window || !GDK_IS_X11_WINDOW(window) || !gtk_widget_get_visible(w.window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  gdk_x11_display_error_trap_push(gdk_display);
  const Status listed =
      XQueryTree(display, GDK_WINDOW_XID(window), &root, &parent, &children, &count);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (children) XFree(children);
  if (listed && parent != 0 && parent != root) hidden_frames_.push_back(parent);
}

void GtkApp::settle_hidden_windows(std::chrono::milliseconds most) {
  std::vector<unsigned long> frames;
  std::string display_name;
  // The main thread only hands over the list and sends the hides still queued; the waiting is
  // the caller's, on a connection of its own.
  const bool ran = run_on_main([&] {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (hidden_frames_.empty() || !gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return;
    frames = std::exchange(hidden_frames_, {});
    gdk_display_flush(gdk_display);
    display_name = gdk_display_get_name(gdk_display);
  });
  if (!ran || frames.empty()) return;
  if (is_main_thread()) {
    util::debug_line("the hidden overlays' frames are not waited for on the main thread");
    return;
  }
  xcb_connection_t* connection = xcb_connect(display_name.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    util::debug_line("cannot reach the X server to wait for the hidden overlays' frames");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (const unsigned long frame : frames) {
    while (true) {
      xcb_generic_error_t* error = nullptr;
      xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
          connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(frame)),
          &error);
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      std::free(error);  // a frame already destroyed
      if (!viewable) break;
      if (std::chrono::steady_clock::now() > deadline) {
        util::debug_line("a hidden overlay's frame was still on the screen at the grab");
        xcb_disconnect(connection);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  xcb_disconnect(connection);
}

bool GtkApp::take_escape_in_line() {
  // The window whose input is the latest: the one the Escape would have reached.
  WebWindow* chosen = nullptr;
  for (auto& [label, w] : windows_) {
    if (!w->config.escape_fallback || !escape_waits_in_line(*w)) continue;
    if (!chosen || w->last_input_at > chosen->last_input_at) chosen = w.get();
  }
  if (!chosen) return false;
  hold_shortcut_escape(*chosen);
  return true;
}

// Under load, the views of a web process that had just been renewed were seen to start no new
// one: their load never began and their windows stayed blank for good. A page whose load has
// not been committed `wait_s` seconds after it was asked for is loaded again; the wait doubles
// each time, so a page that is only slow gets there.
void GtkApp::watch_page_run(WebWindow& w, guint wait_s) {
  if (w.run_watch) g_source_remove(w.run_watch);
  w.run_wait_s = wait_s;
  w.run_watch = g_timeout_add_seconds(
      wait_s,
      [](gpointer data) -> gboolean {
        auto* late = static_cast<WebWindow*>(data);
        late->run_watch = 0;
        if (late->page_ready || late->load_committed) return G_SOURCE_REMOVE;
        util::write_diagnostic("[brimlow] ",
                               fmt::format("the page of window {} had not begun to load {} s "
                                           "after it was asked for: loading it again",
                                           late->label, late->run_wait_s));
        webkit_web_view_load_uri(late->view, late->url.c_str());
        late->app->watch_page_run(*late, std::min(late->run_wait_s * 2, kMostRunWaitS));
        return G_SOURCE_REMOVE;
      },
      &w);
}

void GtkApp::page_called(WebWindow& w) {
  page_answered(w);
  if (w.page_ready) return;
  w.page_ready = true;
  w.page_down_since = 0;
  if (w.run_watch) {
    g_source_remove(w.run_watch);
    w.run_watch = 0;
  }
  // A new load of the page numbers its drafts from the start again.
  if (auto kept = drafts_.find(w.label); kept != drafts_.end()) kept->second.sequence.reset();
  // Delivered after the call's own script task, in which the page registers its listeners.
  for (const WebWindow::HeldEvent& e : std::exchange(w.held_events, {})) {
    deliver(w, e.name, e.target, e.payload_json);
  }
  release_held_input(w);
  release_show(w);
  page_ran_while_held(w);
}

bool GtkApp::hold_show(WebWindow& w, bool focus) {
  // A window over a native image shows that at once, whatever its page.
  if (w.page_ready || w.config.native_backdrop) return false;
  // A page that never calls is shown as it is.
  constexpr guint kShowMostMs = 1000;
  w.show_held = true;
  w.focus_held = w.focus_held || focus;
  if (!w.show_timeout) {
    w.show_timeout = g_timeout_add(
        kShowMostMs,
        [](gpointer data) -> gboolean {
          auto* held = static_cast<WebWindow*>(data);
          held->show_timeout = 0;
          held->app->release_show(*held);
          return G_SOURCE_REMOVE;
        },
        &w);
  }
  return true;
}

void GtkApp::release_show(WebWindow& w) {
  if (w.show_timeout) {
    g_source_remove(w.show_timeout);
    w.show_timeout = 0;
  }
  if (!w.show_held) return;
  w.show_held = false;
  gtk_widget_show(w.window);
  if (std::exchange(w.focus_held, false)) gtk_window_present(GTK_WINDOW(w.window));
  group_shown(w.config);
}

// ---- Idle web processes ----

bool GtkApp::group_visible(PageProcess group) const {
  for (const auto& [label, w] : windows_) {
    if (w->config.process == group && gtk_widget_get_visible(w->window)) return true;
  }
  return false;
}

struct GroupIdle {
  GtkApp* app;
  PageProcess group;
};

void GtkApp::stop_idle_clock(PageProcess group) {
  if (auto it = idle_sources_.find(group); it != idle_sources_.end()) {
    g_source_remove(it->second);
    idle_sources_.erase(it);
  }
}

void GtkApp::group_shown(const WindowConfig& config) {
  stop_idle_clock(config.process);
  if (!config.shown_renews_process) return;
  if (showing_.insert(config.process).second) ++shows_since_load_[config.process];
}

void GtkApp::group_hidden(PageProcess group) {
  // A show period ends when no window that counts shows (the settings window may stay up).
  const bool counted_visible = std::ranges::any_of(windows_, [&](const auto& entry) {
    const WebWindow& w = *entry.second;
    return w.config.process == group && w.config.shown_renews_process &&
           gtk_widget_get_visible(w.window);
  });
  if (!counted_visible) showing_.erase(group);
  if (quitting_ || group_visible(group)) return;
  const std::optional<IdleProcess> policy = idle_process(group);
  if (!policy) return;
  stop_idle_clock(group);  // the clock starts again
  const bool busy = policy->busy_shows > 0 && policy->busy_after.count() > 0 &&
                    shows_since_load_[group] >= policy->busy_shows;
  const auto after = busy ? std::min(policy->busy_after, policy->after) : policy->after;
  idle_sources_[group] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after.count()),
                                            &GtkApp::on_group_idle, new GroupIdle{this, group},
                                            [](gpointer p) { delete static_cast<GroupIdle*>(p); });
}

gboolean GtkApp::on_group_idle(gpointer data) {
  const auto* idle = static_cast<GroupIdle*>(data);
  GtkApp* app = idle->app;
  const PageProcess group = idle->group;
  app->idle_sources_.erase(group);
  app->act_on_idle_group(group);  // may start the clock again
  return G_SOURCE_REMOVE;
}

void GtkApp::on_process_ended(WebWindow& w) {
  w.page_ready = false;  // nothing runs there until the page loads again
  w.process_ended = true;
  mark_page_down(w);
  // Whatever was held for the page that went is no news to the one that comes; what is sent
  // from now on is held for that one.
  w.held_events.clear();
  // A shown window over a native image whose page had answered nothing since the image was set
  // (its process had ended unseen before, or just then): nothing of what it shows reached that
  // page. The page that loads next takes it up, under the image held as it was, and gets the
  // input made on it meanwhile, in order; it asks for what it shows as a page that was loading
  // then does. Other windows' input was made for the page that went.
  const bool kept = w.config.native_backdrop && w.backdrop_surface &&
                    gtk_widget_get_visible(w.window) && !w.answered_since_image;
  input_of_ended_page(w, kept);
  if (kept) hold_view_until_drawn(w);
  const std::string label = w.label;
  const PageProcess group = w.config.process;
  // Every window of the group gets this signal: the pages load again once, in one fresh process,
  // and at once, so that the next show finds them alive (a shown window too: its page comes back
  // instead of a dead frame).
  if (!reload_sources_.contains(group) && !quitting_) {
    reload_sources_[group] =
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::on_reload_ended, new GroupIdle{this, group},
                        [](gpointer p) { delete static_cast<GroupIdle*>(p); });
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::kPageEnded;
  event.input_kept = kept;
  notify_window_event(Window(*this, label), event);
}

gboolean GtkApp::on_reload_ended(gpointer data) {
  const auto* idle = static_cast<GroupIdle*>(data);
  GtkApp* app = idle->app;
  app->reload_sources_.erase(idle->group);
  if (!app->quitting_) app->reload_group(idle->group, true);
  return G_SOURCE_REMOVE;
}

bool GtkApp::on_escape_key(WebWindow& w) {
  // A page that is there takes its keys itself, Escape included. Not one that has left the input
  // it was handed unanswered for a while: WebKit's own check starts only with input it sends, and
  // later input waits behind what the page has not taken.
  const bool page_alive = w.page_ready && !w.process_ended &&
                          webkit_web_view_get_is_web_process_responsive(w.view) &&
                          page_answers_input(w);
  if (page_alive) return false;
  util::debug_line(fmt::format("Escape in window {} while its page cannot take it", w.label));
  WindowEvent event;
  event.kind = WindowEvent::Kind::kEscapeUnanswered;
  notify_window_event(Window(*this, w.label), event);
  return true;
}

void GtkApp::act_on_idle_group(PageProcess group) {
  if (quitting_ || group_visible(group)) {
    util::debug_line("the idle clock ran out while a window of its group shows");
    return;
  }
  const std::optional<IdleProcess> policy = idle_process(group);
  if (!policy) return;
  if (policy->may_act && !policy->may_act(*this)) {
    util::debug_line("the idle web process is kept for now: the program still needs it");
    group_hidden(group);
    return;
  }
  std::vector<std::string> labels;
  bool loading = false;
  for (const auto& [label, w] : windows_) {
    if (w->config.process != group) continue;
    labels.push_back(label);
    loading = loading || (!w->page_ready && !w->process_ended);
  }
  if (labels.empty()) return;
  if (policy->action == IdleProcess::Action::kClose) {
    // A page that has not run yet was made to be shown (a notice shows itself once ready).
    if (loading) {
      group_hidden(group);
      return;
    }
    util::debug_line(
        fmt::format("closing {} idle window(s) with their web process", labels.size()));
    // The last view of the process goes with its window, and the process with it.
    for (const std::string& label : labels) {
      if (WebWindow* w = find(label)) gtk_widget_destroy(w->window);
    }
    return;
  }
  // Pages that were never shown since they loaded have nothing to give back.
  if (shows_since_load_[group] == 0) {
    util::debug_line("the idle web process has not been shown since it loaded: kept");
    return;
  }
  util::debug_line(fmt::format("renewing the web process of {} window(s) after {} show(s)",
                               labels.size(), shows_since_load_[group]));
  // The views of a group are related: ending one's process ends it for all of them.
  webkit_web_view_terminate_web_process(find(labels.front())->view);
  reload_group(group, false);
}

void GtkApp::reload_group(PageProcess group, bool only_ended) {
  shows_since_load_[group] = 0;
  std::size_t count = 0;
  for (auto& [label, w] : windows_) {
    if (w->config.process != group || (only_ended && !w->process_ended)) continue;
    ++count;
    w->page_ready = false;
    w->process_ended = false;
    // Held for the page that went, no news to the one that comes; after a crash what is held
    // was sent since (on_process_ended dropped the rest) and is for the page that comes now.
    if (!only_ended) w->held_events.clear();
    // The view keeps the last frame it was sent (20 MB for two monitors) until it is unrealized;
    // a shown one keeps its place on the screen until the page draws again.
    if (!gtk_widget_get_visible(w->window) && gtk_widget_get_realized(GTK_WIDGET(w->view))) {
      gtk_widget_unrealize(GTK_WIDGET(w->view));
      gtk_widget_realize(GTK_WIDGET(w->view));
    }
    load_page(*w);
  }
  if (only_ended && count > 0) {
    util::debug_line(fmt::format(
        "loading the pages of {} window(s) again after their web process ended", count));
  }
}

int GtkApp::run() {
  // Pages of windows the setup step makes load once it and the events it started (the tray's
  // registration) have run, so the web processes start after them.
  defer_loads_ = true;
  setup_source_ = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<GtkApp*>(data);
        app->setup_source_ = 0;
        if (auto ok = app->run_setup(); !ok) {
          util::write_diagnostic("[brimlow] ", "failed to set up the application: " + ok.error());
          app->quitting_ = true;
          app->exit_code_ = 1;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        // Below the setup step (high priority) and the events it starts (default priority).
        app->load_deferred_source_ =
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkApp::load_deferred, app, nullptr);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  if (!quitting_) {
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  queue_->close();
  if (relaunch_) relaunch();
  return exit_code_;
}

bool GtkApp::handle_exit_request(std::optional<int> code, bool restart) {
  if (quitting_) return true;
  if (!request_exit(code)) return false;
  quitting_ = true;
  relaunch_ = restart;
  exit_code_ = code.value_or(0);
  if (in_loop_) gtk_main_quit();
  return true;
}

void GtkApp::exit(int code) {
  if (is_main_thread()) {
    handle_exit_request(code, false);
    return;
  }
  post_to_main([this, code] { handle_exit_request(code, false); });
}

void GtkApp::set_end_signal_handler(std::function<void(App&)> handler) {
  end_signal_handler_ = std::move(handler);
  if (!signal_sources_.empty()) return;
  for (int signal : util::kEndSignals) {
    // GLib's own handler only wakes the loop; the work happens in this source on the main thread.
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* app = static_cast<GtkApp*>(data);
          if (app->end_signal_handler_) {
            app->end_signal_handler_(*app);
          } else {
            app->exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

void GtkApp::restart() {
  bool passed = false;
  if (!run_on_main([&] { passed = handle_exit_request(kRestartExitCode, true); })) return;
  if (!passed || is_main_thread()) return;
  // The main thread is about to replace the process.
  for (;;) pause();
}

void GtkApp::relaunch() {
  // Windows go first so that their web processes end with them.
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  const auto args = restart_arguments().value_or(own_arguments());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The path, not /proc/self/exe: that names the file that was running, which an update may
  // have replaced. Only a path that no longer exists falls back to it.
  std::error_code error;
  const std::string program = !executable_.empty() && std::filesystem::exists(executable_, error)
                                  ? executable_
                                  : std::string("/proc/self/exe");
  if (!args.empty()) execv(program.c_str(), argv.data());
  // Nothing to go back to: a restart asked from a worker thread waits in restart() for good.
  util::write_diagnostic("[brimlow] ", fmt::format("cannot restart {}: {}", program,
                                                   args.empty() ? "the arguments are unknown"
                                                                : util::os_error_text(errno)));
  _exit(1);
}

// ---- Events ----

std::expected<void, std::string> GtkApp::send_in_order(std::move_only_function<void()> send) {
  // Through the queue whenever it holds anything, or a main-thread event would overtake one a
  // worker sent earlier.
  const bool queued =
      is_main_thread() ? queue_->run_in_order(std::move(send)) : post_to_main(std::move(send));
  if (!queued) return std::unexpected("the event loop has ended");
  return {};
}

std::expected<void, std::string> GtkApp::emit(std::string_view event,
                                              std::string_view payload_json) {
  if (auto ok = check_event_name(event); !ok) return ok;
  if (auto ok = check_payload_json(payload_json); !ok) return ok;
  return send_in_order([this, event = std::string(event), payload = std::string(payload_json)] {
    for (auto& [label, w] : windows_) deliver(*w, event, "", payload);
  });
}

std::expected<void, std::string> GtkApp::emit_to(std::string_view label, std::string_view event,
                                                 std::string_view payload_json) {
  if (auto ok = check_window_label(label); !ok) return ok;
  if (auto ok = check_event_name(event); !ok) return ok;
  if (auto ok = check_payload_json(payload_json); !ok) return ok;
  return send_in_order([this, label = std::string(label), event = std::string(event),
                        payload = std::string(payload_json)] {
    if (WebWindow* w = find(label)) deliver(*w, event, label, payload);
  });
}

void GtkApp::deliver(WebWindow& w, std::string_view event, std::string_view target,
                     std::string_view payload_json) {
  if (!w.page_ready) {
    // A page that never calls keeps only the latest few.
    constexpr std::size_t kMostHeld = 64;
    if (w.held_events.size() == kMostHeld) w.held_events.pop_front();
    w.held_events.push_back({std::string(event), std::string(target), std::string(payload_json)});
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name",
                        g_variant_new_take_string(g_strndup(event.data(), event.size())));
  g_variant_builder_add(&args, "{sv}", "target",
                        g_variant_new_take_string(g_strndup(target.data(), target.size())));
  g_variant_builder_add(
      &args, "{sv}", "payloadJson",
      g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size())));
  webkit_web_view_call_async_javascript_function(
      w.view, kDeliverEvent.data(), static_cast<gssize>(kDeliverEvent.size()),
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, on_delivered, nullptr);
}

}  // namespace brimlow::shell::gtk

namespace brimlow::shell {

std::expected<std::shared_ptr<DesktopApp>, std::string> make_desktop_app() {
  g_set_prgname(std::string(kProductIdentifier).c_str());
  // The pages draw simple layers and a few canvases. Drawn by the CPU they leave less behind in
  // the web process once shown (two overlays at rest 333 -> 292 MB, after ten sessions
  // 589 -> 542 MB) and the annotation canvas is ready sooner (first 1.6 s -> 0.6 s on 4K, later
  // 155 -> 111 ms), where GPU drawing on Mesa's software GL gains nothing. Set before WebKit
  // starts its processes, which inherit it; a value the user set stays.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open the display (is DISPLAY set to an X server?)");
  }
  if (gtk::shell_exists()) return std::unexpected("the desktop shell exists already");
  gtk::install_x_error_guard();
  return std::make_shared<gtk::GtkApp>();
}

}  // namespace brimlow::shell
