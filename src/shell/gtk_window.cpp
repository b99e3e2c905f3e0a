// Web-view windows: creation from a WindowConfig, the operations and facts, and their events.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "shell/gtk_app.hpp"
#include "shell/page_policy.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::shell::gtk {

namespace {

std::string gone(std::string_view label) { return fmt::format("window {} not found", label); }

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// The widget whose size request sets the size of a window that cannot be resized.
GtkWidget* sizing_widget(WebWindow& w) {
  return w.backdrop_area ? w.backdrop_area : GTK_WIDGET(w.view);
}

// Canvases are drawn by the CPU. Through the GL path every change of a canvas is a GPU draw, and
// with GL rendered in software (no GPU) a frame of the in-place editor took 3-4 times as long to
// reach the screen; the pages' canvases are 2-D layers whose exact pixels matter, which the CPU
// path gives as well. A WebKit without the switch keeps its default.
void draw_canvases_on_cpu(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) ==
        "CanvasUsesAcceleratedDrawing") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The page a window opens: a path of the app origin, never another origin.
std::expected<std::string, std::string> page_url(std::string_view page) {
  if (page.empty() || page.find(':') != std::string_view::npos ||
      page.find("..") != std::string_view::npos || page.find('\\') != std::string_view::npos) {
    return std::unexpected(fmt::format("page \"{}\" is not a path of the application", page));
  }
  if (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppBase) + std::string(page);
}

// Per view, before any page script: who this view is and where to call.
std::string bootstrap_script(std::string_view label) {
  // JSON-encoded (ASCII only), so no label can end the string literal.
  const std::string quoted = nlohmann::json(std::string(label))
                                 .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return fmt::format("window.__BRIMLOW__ = Object.freeze({{ label: {}, ipcBase: {} }});", quoted,
                     nlohmann::json(std::string(kIpcBase)).dump());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The pages never leave the app origin, in any frame.
      if (!uri || !is_app_url(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

// Pages may not open windows; only native code creates them.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  // Only the shell ends a process through the API, to renew it: nothing went wrong.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // First: what the program does about it may close the window.
  util::write_diagnostic(
      "[brimlow] ", fmt::format("the web process of window {} ended ({})", w->label,
                                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit"));
  w->app->on_process_ended(*w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->page_committed(*w);
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->on_close_requested(*w);
  return TRUE;  // the shell destroys the window itself when the close goes ahead
}

// Another X client destroyed the window, asking nothing (no close request). GTK would destroy the
// widget and its page with it: kept instead, and given a new X window once GDK is done with the
// old one.
gboolean on_destroy_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->config.remade_when_destroyed) return FALSE;
  w->app->on_destroyed_from_outside(*w);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->on_destroyed(*w);
}

// Before the view: Escape goes to the shell only when the page cannot take it.
gboolean on_escape_fallback_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  auto* w = static_cast<WebWindow*>(data);
  // Held in order (gtk_held_input.cpp); one handed over from there is the page's if it can take it.
  if (!w->replaying_input && escape_waits_in_line(*w)) return FALSE;
  return w->app->on_escape_key(*w) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->on_focus_changed(*w, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->on_focus_changed(*w, false);
  return FALSE;
}

// The window manager's buttons follow the window's settings; they can only be set once the X
// window exists.
void on_realize(GtkWidget* widget, gpointer data) {
  const auto* w = static_cast<WebWindow*>(data);
  note_toplevel(gtk_widget_get_window(widget));
  int functions = GDK_FUNC_MOVE;
  if (w->config.resizable) functions |= GDK_FUNC_RESIZE;
  if (w->config.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w->config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w->config.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// The card of a transparent window as a region: a rectangle `margin` in from every side, its
// corners cut to quarter circles of `radius`, row by row.
cairo_region_t* card_region(int width, int height, double margin, double radius) {
  const int inset = static_cast<int>(std::lround(margin));
  const int w = width - 2 * inset;
  const int h = height - 2 * inset;
  cairo_region_t* region = cairo_region_create();
  if (w <= 0 || h <= 0) return region;
  const double r = std::min({radius, w / 2.0, h / 2.0});
  for (int row = 0; row < h; ++row) {
    // Distance of the row's middle from the nearer corner circle's centre, vertically.
    const double dy = std::max({0.0, r - (row + 0.5), (row + 0.5) - (h - r)});
    const int cut = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    const cairo_rectangle_int_t line{inset + cut, inset + row, w - 2 * cut, 1};
    if (line.width > 0) cairo_region_union_rectangle(region, &line);
  }
  return region;
}

// Without a compositing manager a transparent window's clear margin shows as an opaque
// rectangle: the window draws and takes the pointer on its card alone.
void shape_to_card(WebWindow& w, int width, int height) {
  if (width == w.shaped_width && height == w.shaped_height) return;
  w.shaped_width = width;
  w.shaped_height = height;
  cairo_region_t* region = card_region(width, height, w.config.card_margin, w.config.card_radius);
  gtk_widget_shape_combine_region(w.window, region);
  gtk_widget_input_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
}

void on_card_size(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  shape_to_card(*static_cast<WebWindow*>(data), allocation->width, allocation->height);
}

// A window made hidden is realized before it is ever allocated: shaped for its size meanwhile.
void on_card_realize(GtkWidget* widget, gpointer data) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  shape_to_card(*static_cast<WebWindow*>(data), width, height);
}

}  // namespace

WebWindow* GtkApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebWindow* GtkApp::find_by_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

bool GtkApp::window_alive(std::uint64_t id) const {
  for (const auto& [label, w] : windows_) {
    if (w->id == id) return true;
  }
  return false;
}

std::expected<Window, std::string> GtkApp::create_window(const WindowConfig& config) {
  std::expected<Window, std::string> result = std::unexpected("the event loop has ended");
  run_on_main([&] { result = create_window_here(config); });
  return result;
}

bool GtkApp::has_window(std::string_view label) {
  bool found = false;
  run_on_main([&] { found = find(label) != nullptr; });
  return found;
}

std::vector<std::string> GtkApp::window_labels() {
  std::vector<std::string> labels;
  run_on_main([&] {
    for (const auto& [label, w] : windows_) labels.push_back(label);
  });
  return labels;
}

std::expected<Window, std::string> GtkApp::create_window_here(const WindowConfig& config) {
  if (!manifest_) return std::unexpected("the shell is not built yet");
  if (auto ok = check_window_label(config.label); !ok) return std::unexpected(ok.error());
  if (find(config.label)) {
    return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
  }
  const auto url = page_url(config.page);
  if (!url) return std::unexpected(url.error());
  ensure_context();

  auto record = std::make_unique<WebWindow>();
  WebWindow* w = record.get();
  w->app = this;
  w->id = next_window_id_++;
  w->label = config.label;
  w->config = config;
  w->url = *url;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bootstrap = bootstrap_script(config.label);
  WebKitUserScript* script =
      webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Without a compositing manager a transparent window's clear parts show opaque: the window is
  // shaped to its card (shape_to_card), and a page whose card would end short of that shape, and
  // leave a band of the window's own colour below it, is told the height to give its card.
  GdkScreen* screen = gdk_screen_get_default();
  const bool clear =
      screen && gdk_screen_get_rgba_visual(screen) && gdk_screen_is_composited(screen);
  const bool shaped_to_card =
      config.transparent && !config.native_backdrop && !clear && config.card_margin > 0;
  if (shaped_to_card) {
    const std::string css = fmt::format(":root {{ --opaque-card-height: calc(100vh - {}px); }}",
                                        2 * std::lround(config.card_margin));
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  if (config.native_backdrop) {
    // The frozen image beneath must show from the very first frame, before the page's own style
    // arrives: a view shown again first shows the last frame it composited.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "html, body { background: transparent !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  const bool ordered_input = config.ordered_input || config.native_backdrop;
  if (ordered_input) count_page_buttons(content);

  // The views of a group share one web process: a process per view costs about 200 MB more.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : windows_) {
    if (other->config.process == config.process) {
      related = other->view;
      break;
    }
  }
  if (related) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                           "user-content-manager", content, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                           webkit_web_context_get_default(), "user-content-manager",
                                           content, nullptr));
  }
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  draw_canvases_on_cpu(settings);
  if (config.transparent && !config.native_backdrop) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, pixels(config.width), pixels(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = pixels(config.min_width.value_or(0));
    geometry.min_height = pixels(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.x && config.y) {
    gtk_window_move(window, pixels(*config.x), pixels(*config.y));
  } else if (config.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, config.resizable);
  GtkWidget* shown = config.native_backdrop ? make_backdrop_content(*w) : GTK_WIDGET(w->view);
  if (!config.resizable) {
    // A window that cannot be resized takes its size from its content.
    gtk_widget_set_size_request(sizing_widget(*w), pixels(config.width), pixels(config.height));
  }
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.transparent && !config.native_backdrop) {
    // Without a compositor an RGBA visual only costs time: the window shows black either way.
    if (clear) {
      gtk_widget_set_visual(w->window, gdk_screen_get_rgba_visual(screen));
      gtk_widget_set_app_paintable(w->window, TRUE);
    } else if (shaped_to_card) {
      g_signal_connect(w->window, "size-allocate", G_CALLBACK(on_card_size), w);
      g_signal_connect_after(w->window, "realize", G_CALLBACK(on_card_realize), w);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), shown);
  gtk_widget_show(shown);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "destroy-event", G_CALLBACK(on_destroy_event), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(w->window, "realize", G_CALLBACK(on_realize), w);
  if (config.escape_fallback) {
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_escape_fallback_key), w);
  }

  if (ordered_input) hold_input_until_page_runs(*w);
  windows_.emplace(config.label, std::move(record));
  load_page(*w);
  if (config.visible && !hold_show(*w, false)) {
    gtk_widget_show(w->window);
    group_shown(config);
  } else {
    // The X window exists from now on, so position queries work before the first show.
    gtk_widget_realize(w->window);
    group_hidden(config.process);
  }
  return Window(*this, config.label);
}

std::expected<Window, std::string> GtkApp::declared_window(std::string_view label) {
  std::expected<Window, std::string> result = std::unexpected("the event loop has ended");
  run_on_main([&] {
    if (find(label)) {
      result = Window(*this, std::string(label));
      return;
    }
    if (!manifest_) {
      result = std::unexpected("the shell is not built yet");
      return;
    }
    for (const WindowConfig& config : manifest_->windows) {
      if (config.label != label) continue;
      result = create_window_here(config);
      return;
    }
    result = std::unexpected(fmt::format("the manifest declares no window {}", label));
  });
  return result;
}

std::expected<void, std::string> GtkApp::act_on_window(std::string_view label,
                                                       WindowAction action) {
  std::expected<void, std::string> result = std::unexpected("the event loop has ended");
  run_on_main([&] {
    WebWindow* w = find(label);
    result = w ? act_here(*w, std::move(action)) : std::unexpected(gone(label));
  });
  return result;
}

std::expected<WindowFacts, std::string> GtkApp::window_facts(std::string_view label) {
  std::expected<WindowFacts, std::string> result = std::unexpected("the event loop has ended");
  run_on_main([&] {
    WebWindow* w = find(label);
    result =
        w ? std::expected<WindowFacts, std::string>(facts_here(*w)) : std::unexpected(gone(label));
  });
  return result;
}

std::expected<void, std::string> GtkApp::act_here(WebWindow& w, WindowAction action) {
  GtkWindow* window = GTK_WINDOW(w.window);
  return std::visit(
      [&](auto& a) -> std::expected<void, std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ShowWindow>) {
          if (hold_show(w, false)) return {};
          gtk_widget_show(w.window);
          group_shown(w.config);
          reveal_when_drawn(w);
        } else if constexpr (std::is_same_v<A, HideWindow>) {
          w.show_held = w.focus_held = false;
          // Over a native image it belonged to what the window showed; other windows' pages
          // take it still (keys typed just before a close are kept).
          if (w.config.native_backdrop) {
            drop_held_input(w);
            remember_frame(w);
          }
          gtk_widget_hide(w.window);
          group_hidden(w.config.process);
        } else if constexpr (std::is_same_v<A, FocusWindow>) {
          if (hold_show(w, true)) return {};
          gtk_window_present(window);
          group_shown(w.config);
          reveal_when_drawn(w);
        } else if constexpr (std::is_same_v<A, UnminimizeWindow>) {
          gtk_window_deiconify(window);
        } else if constexpr (std::is_same_v<A, MoveWindow>) {
          gtk_window_move(window, pixels(a.position.x), pixels(a.position.y));
        } else if constexpr (std::is_same_v<A, ResizeWindow>) {
          if (!w.config.resizable) {
            gtk_widget_set_size_request(sizing_widget(w), pixels(a.size.width),
                                        pixels(a.size.height));
          }
          gtk_window_resize(window, pixels(a.size.width), pixels(a.size.height));
          // GTK keeps a window that cannot be resized at its larger size when asked for a smaller
          // one (a notice that needs less room); the window itself takes the size.
          if (GdkWindow* shown = gtk_widget_get_window(w.window); shown && !w.config.resizable) {
            gdk_window_resize(shown, pixels(a.size.width), pixels(a.size.height));
          }
        } else if constexpr (std::is_same_v<A, CloseWindow>) {
          on_close_requested(w);
        } else if constexpr (std::is_same_v<A, DestroyWindow>) {
          gtk_widget_destroy(w.window);
        } else if constexpr (std::is_same_v<A, RetitleWindow>) {
          gtk_window_set_title(window, a.title.c_str());
        } else if constexpr (std::is_same_v<A, SetBackdrop>) {
          if (auto ok = check_backdrop(w.label, w.config, a.backdrop); !ok) return ok;
          set_backdrop(w, std::move(a.backdrop));
        }
        return {};
      },
      action);
}

WindowFacts GtkApp::facts_here(WebWindow& w) {
  WindowFacts facts;
  const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
  facts.title = title ? title : "";
  facts.visible = gtk_widget_get_visible(w.window);
  facts.scale_factor = gtk_widget_get_scale_factor(w.window);
  int x = 0;
  int y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  }
  facts.inner_position = {static_cast<std::int32_t>(std::lround(x * facts.scale_factor)),
                          static_cast<std::int32_t>(std::lround(y * facts.scale_factor))};
  return facts;
}

void GtkApp::on_close_requested(WebWindow& w) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::kCloseRequested;
  const std::uint64_t id = w.id;
  notify_window_event(Window(*this, w.label), event);
  // The handler may have destroyed the window itself.
  if (event.close_prevented() || !window_alive(id)) return;
  gtk_widget_destroy(w.window);
}

void GtkApp::on_destroyed(WebWindow& w) {
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.window, &w);
  if (w.backdrop_area) g_signal_handlers_disconnect_by_data(w.backdrop_area, &w);
  const std::string label = w.label;
  const PageProcess group = w.config.process;
  windows_.erase(label);  // frees `w`
  group_hidden(group);

  WindowEvent event;
  event.kind = WindowEvent::Kind::kDestroyed;
  notify_window_event(Window(*this, label), event);
  if (windows_.empty()) handle_exit_request(std::nullopt, false);
}

void GtkApp::on_destroyed_from_outside(WebWindow& w) {
  util::debug_line(fmt::format("window {} was destroyed by another program", w.label));
  const std::uint64_t id = w.id;
  (void)post_to_main([this, id] {
    WebWindow* lost = nullptr;
    for (auto& [label, each] : windows_) {
      if (each->id == id) lost = each.get();
    }
    if (!lost || quitting_) return;
    // Its X windows are gone: the widgets get new ones, hidden, around the same page, which
    // keeps what it shows and holds.
    gtk_widget_hide(lost->window);
    gtk_widget_unrealize(lost->window);
    gtk_widget_realize(lost->window);
    group_hidden(lost->config.process);
    WindowEvent event;
    event.kind = WindowEvent::Kind::kRemade;
    notify_window_event(Window(*this, lost->label), event);
  });
}

void GtkApp::on_focus_changed(WebWindow& w, bool focused) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::kFocusChanged;
  event.focused = focused;
  notify_window_event(Window(*this, w.label), event);
}

}  // namespace brimlow::shell::gtk
