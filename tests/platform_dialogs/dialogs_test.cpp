// The GTK save dialog under a private Xvfb: a waiting thread gets the user's answer while the main
// loop keeps running; the test plays the user on the dialog itself.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/dialogs/dialogs.hpp"
#include "platform/dialogs/memory_file_dialogs.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;

// Unlike the clipboard test's hook, this one only queues the work and returns: it never runs it
// inline and never waits. The idle callback owns and deletes the heap copy.
bool post_to_main(std::move_only_function<void()> work) {
  auto* job = new std::move_only_function<void()>(std::move(work));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<std::move_only_function<void()>*>(data);
        (*j)();
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return true;
}

// One non-blocking iteration, used as the step of every wait below.
void pump() { g_main_context_iteration(nullptr, FALSE); }

// The list holds no references to the windows, so only the list itself is freed.
std::vector<GtkFileChooserDialog*> open_dialogs() {
  std::vector<GtkFileChooserDialog*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    // Only visible dialogs count, so one that is hidden but not yet finalized is skipped.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found.push_back(GTK_FILE_CHOOSER_DIALOG(w->data));
    }
  }
  g_list_free(windows);
  return found;
}

// The dialog once it shows its folder (it lists the folder in the background; before that it
// cannot take an answer, as a user could not either).
GtkFileChooserDialog* shown_dialog() {
  GtkFileChooserDialog* found = nullptr;
  test::wait_until(
      [&] {
        auto dialogs = open_dialogs();
        if (dialogs.empty()) return false;
        // The current folder is null until it has loaded. The string is freed at once because only
        // whether it is null matters.
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialogs[0]));
        g_free(folder);
        found = folder ? dialogs[0] : nullptr;
        return found != nullptr;
      },
      pump, std::chrono::seconds(60));
  return found;
}

class GtkSaveDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = test::XServer::start("1024x768x24").value_or(test::XServer{});
    if (server_.display.empty()) return;
    ::setenv("DISPLAY", server_.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() { server_ = test::XServer{}; }

  void SetUp() override {
    ASSERT_FALSE(server_.display.empty()) << "cannot start Xvfb";
    ASSERT_TRUE(gtk_ready_);
    // Dialog requests reach the main thread through post_to_main.
    dialogs_ = make_gtk_file_dialogs(post_to_main);
    request_.title = "Save screenshot";
    request_.filter_name = "PNG image";
    request_.filter_patterns = {"*.png"};
    // A fresh temporary folder, so the dialog's folder can be compared exactly.
    request_.start_folder = folder_.path();
    request_.suggested_name = "Brimlow_2025-03-07_14-05-09.png";
  }
  // A failed check leaves no dialog behind, so no asking thread waits forever.
  void TearDown() override {
    // Destroying the dialog answers the asking thread, as the close case below shows, so the wait
    // that follows returns.
    for (auto* dialog : open_dialogs()) gtk_widget_destroy(GTK_WIDGET(dialog));
    // The future is invalid when ask() never ran or when wait() already took its result.
    if (answer_.valid()) wait(answer_);
  }

  // Asks on another thread, as the command task does; the main loop turns meanwhile.
  void ask() {
    // launch::async gives the call its own thread. The future is stored because its destructor
    // would block until that thread ends.
    answer_ = std::async(std::launch::async, [this] { return dialogs_->save_file(request_); });
  }
  static Answer wait(std::future<Answer>& answer) {
    test::wait_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, pump,
        std::chrono::seconds(60));
    // get() invalidates the future, so TearDown does not wait on it a second time.
    return answer.get();
  }

  static inline test::XServer server_;
  static inline bool gtk_ready_ = false;
  test::TempDir folder_;
  std::unique_ptr<FileDialogs> dialogs_;
  SaveDialogRequest request_;
  std::future<Answer> answer_;
};

TEST_F(GtkSaveDialogTest, OpensNonModalWithTheRequestAndAnswersTheChosenPath) {
  ask();
  GtkFileChooserDialog* dialog = shown_dialog();
  ASSERT_TRUE(dialog);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save screenshot");
  // The dialog must not be modal.
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Overwrite confirmation is on.
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "Brimlow_2025-03-07_14-05-09.png");
  g_free(name);
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  // A null folder becomes an empty path, which then fails the comparison.
  EXPECT_EQ(std::filesystem::path(folder ? folder : ""), folder_.path());
  g_free(folder);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_TRUE(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "PNG image");

  // The typed name has no extension, and the answer below is folder/"shot": no ".png" is added.
  gtk_file_chooser_set_current_name(chooser, "shot");
  // Emits the response as if the accept button had been pressed.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  Answer result = wait(answer_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, folder_.path() / "shot");
}

TEST_F(GtkSaveDialogTest, CancelAndClosingAnswerNothing) {
  // Cancel and destroying the window both give success with no path, not an error.
  for (bool close_window : {false, true}) {
    ask();
    GtkFileChooserDialog* dialog = shown_dialog();
    ASSERT_TRUE(dialog);
    if (close_window) {
      gtk_widget_destroy(GTK_WIDGET(dialog));
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    Answer result = wait(answer_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::nullopt) << "closed: " << close_window;
  }
}

TEST_F(GtkSaveDialogTest, RefusesToWaitOnTheMainThreadOrAfterTheLoopEnded) {
  // Inside the running loop, on its own thread.
  std::optional<Answer> on_main;
  // save_file runs inside an idle callback, that is, on the main thread.
  post_to_main([&] { on_main = dialogs_->save_file(request_); });
  ASSERT_TRUE(test::wait_until([&] { return on_main.has_value(); },
                               [] {
                                 // Each pump runs a real GMainLoop, quit by an idle source, so the
                                 // posted job executes while a loop is running.
                                 GMainLoop* loop = g_main_loop_new(
                                     nullptr, FALSE);  // a running loop owns the context
                                 g_idle_add(
                                     [](gpointer l) -> gboolean {
                                       g_main_loop_quit(static_cast<GMainLoop*>(l));
                                       return G_SOURCE_REMOVE;
                                     },
                                     loop);
                                 g_main_loop_run(loop);
                                 g_main_loop_unref(loop);
                               }));
  // On the main thread save_file refuses with an error, because waiting there would stop the loop
  // that delivers the answer.
  EXPECT_FALSE(*on_main);

  auto ended = make_gtk_file_dialogs([](std::move_only_function<void()>) { return false; });
  // Asked from another thread, so the refusal comes from the hook returning false and not from the
  // main-thread check.
  auto refused = std::async(std::launch::async, [&] { return ended->save_file(request_); }).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the program is ending");
}

TEST(MemoryFileDialogs, AnswersWhatTheTestSetAndRecordsRequests) {
  MemoryFileDialogs dialogs;
  SaveDialogRequest request;
  request.suggested_name = "a.png";
  // With no answer set, the fake answers no path, as a cancel would.
  EXPECT_EQ(dialogs.save_file(request).value(), std::nullopt);
  dialogs.answer(std::filesystem::path("/tmp/b.png"));
  EXPECT_EQ(dialogs.save_file(request).value(), std::filesystem::path("/tmp/b.png"));
  // Both calls are recorded in order, the first one included.
  ASSERT_EQ(dialogs.requests().size(), 2u);
  EXPECT_EQ(dialogs.requests()[0].suggested_name, "a.png");
}

}  // namespace
}  // namespace brimlow::platform
