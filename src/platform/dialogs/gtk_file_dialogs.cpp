// The save dialog over GtkFileChooserDialog. The dialog lives on the main thread and is not
// modal: the main loop keeps running while the user decides, and the calling thread waits for
// the answer. Running gtk_dialog_run on the main thread instead would block the loop (and every
// command and event) behind it.

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dialogs/dialogs.hpp"

namespace brimlow::platform {

namespace {

using Answer = std::optional<std::filesystem::path>;

struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  Answer answer;

  void give(Answer value) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    answer = std::move(value);
    changed.notify_all();
  }
};

// "*.png" -> "*.[pP][nN][gG]": file names ending in .PNG belong to the filter too.
std::string any_case(const std::string& pattern) {
  std::string out;
  bool in_class = false;
  for (char c : pattern) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (!letter || in_class) {
      out += c;
      continue;
    }
    out += '[';
    out += g_ascii_tolower(c);
    out += g_ascii_toupper(c);
    out += ']';
  }
  return out;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<PendingAnswer>*>(data);
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Nothing for a location that is not a local path (a network share picked in the sidebar).
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::filesystem::path(file);
      g_free(file);
    }
  }
  (*pending)->give(std::move(answer));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog went away without an answer (destroyed from elsewhere): that is a cancel.
void on_dialog_gone(gpointer data, GClosure*) {
  auto* pending = static_cast<std::shared_ptr<PendingAnswer>*>(data);
  (*pending)->give(std::nullopt);
  delete pending;
}

void open_save_dialog(const SaveDialogRequest& request, std::shared_ptr<PendingAnswer> pending) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!request.filter_patterns.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const std::string& pattern : request.filter_patterns) {
      gtk_file_filter_add_pattern(filter, any_case(pattern).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // A folder that does not exist leaves the chooser where GTK starts it.
  if (!request.start_folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
  }
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new std::shared_ptr<PendingAnswer>(std::move(pending)), on_dialog_gone,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(PostToMainThread post_to_main) : post_(std::move(post_to_main)) {}

  std::expected<Answer, std::string> save_file(const SaveDialogRequest& request) override {
    // The main thread would wait for itself.
    if (g_main_context_is_owner(g_main_context_default())) {
      return std::unexpected("the save dialog cannot be waited for on the main thread");
    }
    auto pending = std::make_shared<PendingAnswer>();
    if (!post_([request, pending]() mutable { open_save_dialog(request, std::move(pending)); })) {
      return std::unexpected("the program is ending");
    }
    std::unique_lock lock(pending->mutex);
    while (!pending->changed.wait_for(lock, std::chrono::milliseconds(250),
                                      [&] { return pending->done; })) {
      // A loop that has ended will never answer: stop waiting rather than hold up the exit.
      lock.unlock();
      const bool running = post_([] {});
      lock.lock();
      if (!running && !pending->done) return std::unexpected("the program is ending");
    }
    return pending->answer;
  }

 private:
  PostToMainThread post_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs(PostToMainThread post_to_main) {
  return std::make_unique<GtkFileDialogs>(std::move(post_to_main));
}

}  // namespace brimlow::platform
