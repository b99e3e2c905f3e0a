// Fills a screen with what a screenshot usually shows (an editor full of text, a file list and
// a picture), so that grab and PNG timings are taken on realistic pixels. Not a test.
//   desk_scene [SECONDS]   (default 600; windows sized for 3840x2160)

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Makes a top-level window with its title, position and default size; main places the three
// windows side by side, and the window manager may still move or resize them.
GtkWidget* window(const char* title, int x, int y, int width, int height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_move(GTK_WINDOW(w), x, y);
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  return w;
}

// Puts the editor and the file list inside a scrolled window, so the window keeps the size given
// to it however much text or how many rows they hold.
GtkWidget* scrolled(GtkWidget* child) {
  GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(s), child);
  return s;
}

// Draws the same picture on every run: a vertical gradient, then 80 half-transparent circles whose
// colour, centre and radius depend only on i. For example, i = 1 gives a centre of (131, 71) and a
// radius of 15 + 23 = 38. The modulo folds each centre back inside the current size. Returning
// TRUE ends the draw signal here.
gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.15, 0.35, 0.7);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.95, 0.7, 0.35);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  for (int i = 0; i < 80; ++i) {
    cairo_set_source_rgba(cr, std::fabs(std::sin(i * 0.9)), std::fabs(std::cos(i * 0.4)),
                          std::fabs(std::sin(i * 1.7)), 0.45);
    cairo_arc(cr, (i * 131) % w, (i * 71) % h, 15 + (i * 23) % 110, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Without an argument the scene stays up for 600 seconds.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;

  gchar* text = nullptr;
  // If the text file is missing, a short string allocated by g_strdup stands in, so the g_free
  // below is right either way.
  if (!g_file_get_contents("/usr/share/common-licenses/GPL-3", &text, nullptr, nullptr)) {
    text = g_strdup("no text");
  }
  GtkWidget* editor = gtk_text_view_new();
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(editor), TRUE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor)), text, -1);
  g_free(text);
  GtkWidget* w1 = window("GPL-3 - editor", 10, 10, 1900, 2100);
  gtk_container_add(GTK_CONTAINER(w1), scrolled(editor));
  gtk_widget_show_all(w1);

  // Three model columns: name, path and a made-up size.
  GtkListStore* files = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT64);
  if (GDir* dir = g_dir_open("/usr/share/doc", 0, nullptr)) {
    const char* name;
    // Takes at most 300 entries. Each size is n * 4097 % 100000, so n = 30 gives 122910 % 100000 =
    // 22910.
    for (int n = 0; (name = g_dir_read_name(dir)) && n < 300; ++n) {
      GtkTreeIter it;
      gtk_list_store_append(files, &it);
      const std::string path = std::string("/usr/share/doc/") + name;
      gtk_list_store_set(files, &it, 0, name, 1, path.c_str(), 2, gint64(n * 4097 % 100000), -1);
    }
    g_dir_close(dir);
  }
  GtkWidget* tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(files));
  const char* columns[] = {"Name", "Path", "Size"};
  // Each view column shows model column i as text.
  for (int i = 0; i < 3; ++i) {
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree),
                                gtk_tree_view_column_new_with_attributes(
                                    columns[i], gtk_cell_renderer_text_new(), "text", i, nullptr));
  }
  // Two windows fill the right half of a 3840x2160 screen: this one at y 10 to 1110, the picture
  // at y 1140 to 2140. The editor fills the left half.
  GtkWidget* w2 = window("Files", 1930, 10, 1890, 1100);
  gtk_container_add(GTK_CONTAINER(w2), scrolled(tree));
  gtk_widget_show_all(w2);

  GtkWidget* picture = gtk_drawing_area_new();
  g_signal_connect(picture, "draw", G_CALLBACK(draw_picture), nullptr);
  GtkWidget* w3 = window("Picture", 1930, 1140, 1890, 1000);
  gtk_container_add(GTK_CONTAINER(w3), picture);
  gtk_widget_show_all(w3);

  // Quits the main loop once, after `seconds`. G_SOURCE_REMOVE keeps the timer from firing again.
  g_timeout_add_seconds(
      seconds,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
