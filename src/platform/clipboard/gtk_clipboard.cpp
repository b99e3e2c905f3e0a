// The clipboard over GTK 3. On X11 the contents live in the owning process: GTK answers other
// programs' requests from our main loop for as long as the program runs and nobody else takes
// the clipboard. An image is served as the PNG bytes we were given (no re-encoding); the other
// image formats GTK knows are derived from a decoded copy only when someone asks for them.

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/clipboard/clipboard.hpp"

namespace brimlow::platform {

namespace {

// The eight bytes every PNG file starts with; set_png compares the start of its input against
// them.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// GTK hands these info numbers back to serve_image and serve_files to say which target was asked
// for. They start at 1, and all the image formats GTK adds share kOtherImageTarget.
enum TargetInfo : guint {
  kPngTarget = 1,
  kOtherImageTarget,
  kUriListTarget,
  kGnomeFilesTarget,
  kFilePathsTarget,
};

// What the clipboard serves while we own it; freed when another owner takes over.
struct ImageContents {
  // The bytes passed to set_png are served through this shared pointer as they are.
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  GdkPixbuf* decoded = nullptr;  // made on the first request for another image format
  // drop_image runs this destructor when the clipboard lets go, which releases the one reference
  // that decode handed out.
  ~ImageContents() {
    if (decoded) g_object_unref(decoded);
  }
};

struct FileContents {
  std::vector<std::string> uris;
  std::string paths;  // one absolute path a line, for programs that paste text
};

// Returns a reference the caller owns, or null when the bytes do not decode. The loader is closed
// on both paths before it is unreffed, and the pixbuf is reffed first because the loader's own
// reference goes away with it.
GdkPixbuf* decode(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// GTK calls this from the main loop for each request. image/png gets the stored bytes, and every
// other image target gets a pixbuf that is decoded once and kept. If decoding fails nothing is set
// and decoded stays null, so the next request tries again.
void serve_image(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  auto* contents = static_cast<ImageContents*>(owner);
  if (info == kPngTarget) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, contents->png->data(),
                           static_cast<gint>(contents->png->size()));
    return;
  }
  if (!contents->decoded) contents->decoded = decode(*contents->png);
  if (contents->decoded) gtk_selection_data_set_pixbuf(data, contents->decoded);
}

void drop_image(GtkClipboard*, gpointer owner) { delete static_cast<ImageContents*>(owner); }

// One list answers three ways: text/uri-list gets a null-terminated URI array, the text targets
// get the newline-joined paths, and the remaining target (the GNOME one) gets raw bytes.
void serve_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* contents = static_cast<FileContents*>(owner);
  if (info == kUriListTarget) {
    std::vector<gchar*> uris;
    // The pointers borrow the strings held in contents; the const_cast only fits the gchar**
    // parameter.
    for (const std::string& uri : contents->uris) uris.push_back(const_cast<gchar*>(uri.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    return;
  }
  if (info == kFilePathsTarget) {
    gtk_selection_data_set_text(data, contents->paths.c_str(),
                                static_cast<gint>(contents->paths.size()));
    return;
  }
  // What file managers paste: the operation, then one URI per line.
  std::string text = "copy";
  for (const std::string& uri : contents->uris) text += "\n" + uri;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void drop_files(GtkClipboard*, gpointer owner) { delete static_cast<FileContents*>(owner); }

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(RunOnMainThread run_on_main)
      : run_on_main_(std::move(run_on_main)) {}

  std::expected<void, std::string> set_text(std::string_view text) override {
    // Checked on the calling thread, so bad text fails before any work reaches the main thread.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return std::unexpected("the text for the clipboard is not valid UTF-8");
    }
    return on_main([text = std::string(text)]() -> std::expected<void, std::string> {
      gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(text.size()));
      return {};
    });
  }

  std::expected<void, std::string> set_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) override {
    // Only the signature is checked: bytes that are damaged past it are still accepted, and then
    // only the derived formats fail to decode.
    if (!png || png->size() < kPngSignature.size() ||
        std::memcmp(png->data(), kPngSignature.data(), kPngSignature.size()) != 0) {
      return std::unexpected("the image for the clipboard is not a PNG file");
    }
    return on_main([png = std::move(png)]() mutable -> std::expected<void, std::string> {
      // Every format GTK can write, with image/png (our bytes) first, once.
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      // GTK's own image/png entry carries kOtherImageTarget; it is removed and added back with
      // kPngTarget, so serve_image can tell when to send our bytes.
      gtk_target_list_add_image_targets(list, kOtherImageTarget, TRUE);
      gtk_target_list_remove(list, gdk_atom_intern_static_string("image/png"));
      const GtkTargetEntry png_entry{const_cast<gchar*>("image/png"), 0, kPngTarget};
      gtk_target_list_add_table(list, &png_entry, 1);
      auto contents = std::make_unique<ImageContents>();
      contents->png = std::move(png);
      // The contents are handed to GTK only when it accepted them; otherwise the unique_ptr frees
      // them on return.
      const bool taken = set_with_targets(list, serve_image, drop_image, contents.get());
      gtk_target_list_unref(list);
      if (!taken) return std::unexpected("the clipboard did not take the image");
      contents.release();  // now owned by the clipboard, freed by drop_image
      return {};
    });
  }

  std::expected<void, std::string> set_files(
      const std::vector<std::filesystem::path>& files) override {
    // The list is built on the calling thread. The first path g_filename_to_uri refuses (for
    // example a relative one) fails the whole call before the clipboard is touched.
    auto contents = std::make_unique<FileContents>();
    for (const auto& file : files) {
      GError* error = nullptr;
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
      if (!uri) {
        std::string text = fmt::format("cannot put {} on the clipboard: {}", file.string(),
                                       error ? error->message : "not an absolute path");
        if (error) g_error_free(error);
        return std::unexpected(text);
      }
      contents->uris.emplace_back(uri);
      g_free(uri);
      // The text form uses the display name, which is valid UTF-8 even when the file name is not.
      gchar* text = g_filename_display_name(file.c_str());
      if (!contents->paths.empty()) contents->paths += "\n";
      contents->paths += text;
      g_free(text);
    }
    // An empty list is refused instead of clearing the clipboard.
    if (contents->uris.empty()) return std::unexpected("no files to put on the clipboard");
    return on_main([contents = std::move(contents)]() mutable -> std::expected<void, std::string> {
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriListTarget);
      gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                          kGnomeFilesTarget);
      // The text targets let a plain-text paste receive the paths, for example "/a\n/b".
      gtk_target_list_add_text_targets(list, kFilePathsTarget);
      const bool taken = set_with_targets(list, serve_files, drop_files, contents.get());
      gtk_target_list_unref(list);
      if (!taken) return std::unexpected("the clipboard did not take the file list");
      contents.release();
      return {};
    });
  }

 private:
  static GtkClipboard* clipboard() {
    return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  }

  // The table exists only for the gtk_clipboard_set_with_data call and is freed right after it,
  // whatever the outcome.
  static bool set_with_targets(GtkTargetList* list, GtkClipboardGetFunc get,
                               GtkClipboardClearFunc clear, gpointer owner) {
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    const gboolean taken = gtk_clipboard_set_with_data(
        clipboard(), targets, static_cast<guint>(count), get, clear, owner);
    gtk_target_table_free(targets, count);
    return taken;
  }

  template <class Work>
  std::expected<void, std::string> on_main(Work work) {
    // The result starts as the ending error, so if run_on_main_ returns without running the work,
    // the caller gets that error.
    std::expected<void, std::string> result = std::unexpected("the program is ending");
    auto shared = std::make_shared<Work>(std::move(work));
    // result is captured by reference, which relies on run_on_main_ waiting for the work to
    // finish, as RunOnMainThread states.
    run_on_main_([&result, shared] { result = (*shared)(); });
    return result;
  }

  RunOnMainThread run_on_main_;
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard(RunOnMainThread run_on_main) {
  return std::make_unique<GtkClipboardService>(std::move(run_on_main));
}

}  // namespace brimlow::platform
