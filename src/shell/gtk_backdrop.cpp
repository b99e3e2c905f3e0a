// Native backdrops: a GtkDrawingArea beneath a transparent web view, painting a cairo surface that
// wraps the image's own memory. A page that paints a 4K image itself needs the pixels moved into
// the web process first (0.44 s at best here); painting them natively takes a few milliseconds.
// The window keeps an ordinary (not RGBA) visual: the page's transparency only has to blend with
// the backdrop inside the window, and an RGBA visual costs about 235 ms per show.
// From a new image until the page has drawn after the show, the window shows the image alone,
// darkened as the page darkens it: its first frame needs nothing from the web process. Windows
// are therefore not mapped ahead of their first show either; an off-screen first show cost two
// monitors about 70 MB of composited web views and made the first real show slower.

#include <cairo.h>

#include <memory>
#include <string_view>

#include "shell/gtk_app.hpp"

namespace brimlow::shell::gtk {

namespace {

// A page that does not draw within this long after it was asked is painted as it is; one that
// has not called yet, after a while longer from the show. Not while it is still loading or its
// process does not respond: the dimmed image stays (that page would show it undimmed, or
// nothing).
constexpr guint kHoldMostMs = 1000;
constexpr guint kHoldLoadingMs = 3000;
// Resolves once the page has drawn a frame after the one in which it was asked.
constexpr std::string_view kNextFrame =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";

void release_backdrop(WebWindow& w) {
  if (w.backdrop_surface) {
    // Finishing detaches anything cairo may still cache from the memory we are about to let go.
    cairo_surface_finish(w.backdrop_surface);
    cairo_surface_destroy(w.backdrop_surface);
    w.backdrop_surface = nullptr;
  }
  w.backdrop_owner.reset();
}

// The image, darkened while the view is held.
gboolean on_backdrop_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
  const auto* w = static_cast<WebWindow*>(data);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (!w->backdrop_surface) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  const int width = gtk_widget_get_allocated_width(area);
  const int height = gtk_widget_get_allocated_height(area);
  const int image_width = cairo_image_surface_get_width(w->backdrop_surface);
  const int image_height = cairo_image_surface_get_height(w->backdrop_surface);
  const bool scaled = width != image_width || height != image_height;
  // The widget's size is logical; with a GDK scale of 2 the context doubles it again, so an image
  // of the monitor's physical size lands pixel for pixel.
  if (scaled) cairo_scale(cr, double(width) / image_width, double(height) / image_height);
  cairo_set_source_surface(cr, w->backdrop_surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), scaled ? CAIRO_FILTER_GOOD : CAIRO_FILTER_FAST);
  cairo_paint(cr);
  if (w->view_held && w->held_dim > 0) {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr, 0, 0, 0, w->held_dim);
    cairo_paint(cr);
  }
  return TRUE;
}

void reveal_view(WebWindow& w) {
  w.view_held = false;
  w.hold_probing = false;
  w.frame_answered = false;
  if (w.hold_timeout) {
    g_source_remove(w.hold_timeout);
    w.hold_timeout = 0;
  }
  if (GtkWidget* content = gtk_widget_get_parent(GTK_WIDGET(w.view))) {
    gtk_widget_queue_draw(content);
  }
}

// While held the view's frames are still taken, on a one-pixel surface after the window's own
// paint: WebKit sends the page's next frame only after the last one was drawn, and taking the
// first one costs far more than painting the image.
gboolean take_held_frame(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->take_frame_source = 0;
  // A window hidden meanwhile takes its frames again at its next show.
  if (!w->view_held || !gtk_widget_get_mapped(GTK_WIDGET(w->view))) return G_SOURCE_REMOVE;
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  GTK_WIDGET_GET_CLASS(w->view)->draw(GTK_WIDGET(w->view), cr);
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  // A frame that arrived after the page answered is one it drew after the show.
  if (w->frame_answered) reveal_view(*w);
  return G_SOURCE_REMOVE;
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->view_held) return FALSE;
  // A page still loading has no frame yet: taking one would wait on its busy process (up to half
  // a second per view) while the main loop stands still, the image unshown.
  if (!w->page_ready) return TRUE;
  if (!w->take_frame_source) {
    w->take_frame_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, take_held_frame, w, nullptr);
  }
  return TRUE;
}

void hold_view(WebWindow& w, double dim) {
  if (w.hold_timeout) {
    g_source_remove(w.hold_timeout);
    w.hold_timeout = 0;
  }
  w.view_held = true;
  w.held_dim = dim;
  w.hold_probing = false;
  w.frame_answered = false;
  ++w.hold_serial;
}

struct HoldProbe {
  std::uint64_t serial = 0;
};

void on_next_frame(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<HoldProbe> probe(static_cast<HoldProbe*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // A page that cannot answer is painted as it is: better its look than none.
  if (error) g_error_free(error);
  WebWindow* w = live_window(WEBKIT_WEB_VIEW(view));
  if (w && w->view_held && w->hold_serial == probe->serial) w->frame_answered = true;
}

gboolean on_hold_timeout(gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  // Loading or busy (a loaded machine), or gone: its next frame is still to come.
  if (webkit_web_view_is_loading(w->view) || w->process_ended ||
      !webkit_web_view_get_is_web_process_responsive(w->view)) {
    return G_SOURCE_CONTINUE;
  }
  w->hold_timeout = 0;
  reveal_view(*w);
  return G_SOURCE_REMOVE;
}

}  // namespace

WebWindow::~WebWindow() {
  if (hold_timeout) g_source_remove(hold_timeout);
  if (take_frame_source) g_source_remove(take_frame_source);
  if (show_timeout) g_source_remove(show_timeout);
  if (run_watch) g_source_remove(run_watch);
  if (answer_timeout) g_source_remove(answer_timeout);
  drop_held_input(*this);
  release_backdrop(*this);
}

GtkWidget* make_backdrop_content(WebWindow& w) {
  GtkWidget* overlay = gtk_overlay_new();
  w.backdrop_area = gtk_drawing_area_new();
  g_signal_connect(w.backdrop_area, "draw", G_CALLBACK(on_backdrop_draw), &w);
  gtk_container_add(GTK_CONTAINER(overlay), w.backdrop_area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(w.view));
  g_signal_connect(w.view, "draw", G_CALLBACK(on_view_draw), &w);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(w.view, &clear);
  gtk_widget_show(w.backdrop_area);
  gtk_widget_show(GTK_WIDGET(w.view));
  gtk_widget_show(overlay);
  return overlay;
}

void set_backdrop(WebWindow& w, std::optional<Backdrop> backdrop) {
  release_backdrop(w);
  if (backdrop) {
    // RGB24 is one 32-bit word per pixel with the top byte unused: BGRX in memory on the
    // little-endian machines X servers grab for us.
    w.backdrop_surface = cairo_image_surface_create_for_data(
        const_cast<std::uint8_t*>(backdrop->bgrx), CAIRO_FORMAT_RGB24,
        static_cast<int>(backdrop->width), static_cast<int>(backdrop->height),
        static_cast<int>(backdrop->stride));
    w.backdrop_owner = std::move(backdrop->owner);
    hold_view(w, backdrop->dim);
    keep_input_until_answered(w);
  } else {
    reveal_view(w);
  }
  if (w.backdrop_area) gtk_widget_queue_draw(w.backdrop_area);
}

void reveal_when_drawn(WebWindow& w) {
  if (!w.view_held || w.hold_probing) return;
  if (!w.page_ready) {
    // Asked once it has run (page_ran_while_held): until then it could only answer for the
    // empty document before it.
    if (!w.hold_timeout) w.hold_timeout = g_timeout_add(kHoldLoadingMs, on_hold_timeout, &w);
    return;
  }
  if (w.hold_timeout) g_source_remove(w.hold_timeout);
  w.hold_probing = true;
  webkit_web_view_call_async_javascript_function(
      w.view, kNextFrame.data(), static_cast<gssize>(kNextFrame.size()), nullptr, nullptr, nullptr,
      nullptr, on_next_frame, new HoldProbe{w.hold_serial});
  w.hold_timeout = g_timeout_add(kHoldMostMs, on_hold_timeout, &w);
}

void hold_view_until_drawn(WebWindow& w) {
  if (!w.backdrop_surface) return;
  hold_view(w, w.held_dim);
  if (w.backdrop_area) gtk_widget_queue_draw(w.backdrop_area);
}

void page_ran_while_held(WebWindow& w) {
  if (!w.view_held || !gtk_widget_get_visible(w.window)) return;
  reveal_when_drawn(w);
  gtk_widget_queue_draw(GTK_WIDGET(w.view));
}

}  // namespace brimlow::shell::gtk
