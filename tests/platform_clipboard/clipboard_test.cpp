// The GTK clipboard under a private Xvfb, read back by another program (xclip) while our main
// loop serves it, as a paste into another application would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/memory_clipboard.hpp"
#include "platform/png/png.hpp"
#include "support/test_servers.hpp"

// Declared here because posix_spawnp below passes the current environment on, so xclip sees the
// DISPLAY that SetUpTestSuite sets.
extern char** environ;

namespace brimlow::platform {
namespace {

// Runs a program to its end and returns its standard output; the main loop turns meanwhile, so
// that our process can answer the program's clipboard requests.
std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. Only the copy that the file action puts on
  // descriptor 1 survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // xclip's error output goes to /dev/null, so only its standard output reaches the pipe.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never return 0, because a writer would still
  // be open.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "<cannot start>";
  }
  // A non-blocking read returns at once while xclip is still waiting for our answer. A blocking
  // read would deadlock, since that answer needs this same thread's main loop.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    char buffer[65536];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // n == 0 is end of file. A negative n (no data yet) falls through to turning the loop. The
    // deadline stops the loop after 20 seconds even if xclip never ends.
    if (n == 0 || std::chrono::steady_clock::now() > deadline) break;
    // With FALSE the iteration does not block, and it returns false when nothing was dispatched.
    // The 1 ms sleep keeps the wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close(fds[0]);
  brimlow::test::stop_process(pid);  // xclip has ended, or is ended after the deadline
  return out;
}

// Returns the raw bytes served for one target, such as "image/png", "TARGETS" or "UTF8_STRING".
std::string read_clipboard(const std::string& target) {
  return output_of({"xclip", "-selection", "clipboard", "-t", target, "-o"});
}

// Set once in SetUpTestSuite. run_on_main compares the calling thread against it.
std::thread::id g_main_thread;

// The hook the shell gives: inline on the main thread, queued and waited for elsewhere.
bool run_on_main(std::move_only_function<void()> work) {
  // On the main thread the work must run inline: queuing it and then waiting would block the very
  // loop that has to run it.
  if (std::this_thread::get_id() == g_main_thread) {
    work();
    return true;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The idle callback takes ownership of this pair and deletes it after running the work and
  // fulfilling the promise.
  auto* job = new std::pair<std::move_only_function<void()>, std::promise<void>>(std::move(work),
                                                                                 std::move(done));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<decltype(job)>(data);
        j->first();
        j->second.set_value();
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  // The calling thread blocks until the main loop has run the job. Both paths return true, so this
  // hook never reports an ended loop.
  finished.wait();
  return true;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start leaves an empty display name. SetUp then fails every test with a message
    // instead of the suite aborting.
    server_ = test::XServer::start("640x480x24").value_or(test::XServer{});
    if (server_.display.empty()) return;
    ::setenv("DISPLAY", server_.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // gtk_init_check returns false, rather than exiting, when it cannot open the display.
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
    g_main_thread = std::this_thread::get_id();
  }
  static void TearDownTestSuite() { server_ = test::XServer{}; }

  void SetUp() override {
    ASSERT_FALSE(server_.display.empty()) << "cannot start Xvfb";
    ASSERT_TRUE(gtk_ready_);
    // Each test gets a fresh clipboard bound to run_on_main.
    clipboard_ = make_gtk_clipboard(run_on_main);
  }

  static inline test::XServer server_;
  static inline bool gtk_ready_ = false;
  std::unique_ptr<Clipboard> clipboard_;
};

std::shared_ptr<const std::vector<std::uint8_t>> small_png() {
  // 33 x 17 RGBA pixels with odd sizes. i * 7 wraps modulo 256, so byte 40 holds 280 - 256 = 24,
  // giving varied colours.
  std::vector<std::uint8_t> rgba(33 * 17 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  // Every fourth byte is alpha, set to 255 for fully opaque pixels.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  // The row stride is 33 * 4 = 132 bytes, with no padding.
  auto png = encode_png(rgba, 33, 17, 33 * 4, PngEffort::kFast);
  return std::make_shared<const std::vector<std::uint8_t>>(png.value());
}

TEST_F(GtkClipboardTest, ServesThePngBytesAsTheyAreAndOtherImageFormats) {
  const auto png = small_png();
  ASSERT_TRUE(clipboard_->set_png(png));
  const std::string served = read_clipboard("image/png");
  EXPECT_EQ(served, std::string(png->begin(), png->end()));
  const std::string targets = read_clipboard("TARGETS");
  // Offered once, before the formats derived from it.
  const auto png_at = targets.find("\nimage/png\n");
  ASSERT_NE(png_at, std::string::npos) << targets;
  // Searching again after the first match proves image/png is listed only once.
  EXPECT_EQ(targets.find("\nimage/png\n", png_at + 1), std::string::npos) << targets;
  // npos is the largest value, so this check alone would pass with image/bmp missing. The next
  // line covers that case.
  EXPECT_GT(targets.find("\nimage/bmp\n"), png_at) << targets;
  EXPECT_NE(targets.find("\nimage/bmp\n"), std::string::npos) << targets;
  // A BMP file begins with the bytes "BM".
  EXPECT_TRUE(read_clipboard("image/bmp").starts_with("BM"));
  // Still served later: the contents belong to the running program, not to the call.
  EXPECT_EQ(read_clipboard("image/png").size(), png->size());
}

TEST_F(GtkClipboardTest, TextFromAnotherThreadIsServedAsUtf8) {
  // Non-ASCII letters, a symbol and a newline, to check that the bytes pass unchanged.
  const std::string text = "Grüße ✓ line\nnext";
  // Starts as an error so that a writer which never ran fails the assertion with "not run".
  std::expected<void, std::string> result = std::unexpected("not run");
  std::atomic<bool> done = false;
  // set_text off the main thread takes run_on_main's queue-and-wait path, which only finishes
  // while the main thread turns the loop.
  std::thread writer([&] {
    result = clipboard_->set_text(text);
    done = true;
  });
  // Without this pumping the writer would wait forever on its queued job.
  test::wait_until([&] { return done.load(); }, [] { g_main_context_iteration(nullptr, FALSE); });
  writer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_clipboard("UTF8_STRING"), text);
  // Bytes that are not valid UTF-8 are refused.
  EXPECT_FALSE(clipboard_->set_text("\xff\xfe"));
}

TEST_F(GtkClipboardTest, FilesAreServedAsUriListAndForFileManagers) {
  ASSERT_TRUE(clipboard_->set_files({"/tmp/rec one.mp4", "/tmp/b.png"}));
  // The space is percent-encoded, and each URI, the last one too, ends in CRLF.
  EXPECT_EQ(read_clipboard("text/uri-list"), "file:///tmp/rec%20one.mp4\r\nfile:///tmp/b.png\r\n");
  // "copy", then the URIs separated by newlines, with no trailing newline.
  EXPECT_EQ(read_clipboard("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/rec%20one.mp4\nfile:///tmp/b.png");
}

TEST_F(GtkClipboardTest, RefusesWhatItCannotServe) {
  // Text is set first so the refused calls below can be shown to leave it in place.
  ASSERT_TRUE(clipboard_->set_text("kept"));
  EXPECT_FALSE(clipboard_->set_png(
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'G', 'I', 'F'})));
  EXPECT_FALSE(clipboard_->set_png(nullptr));
  EXPECT_FALSE(clipboard_->set_files({"relative/path.mp4"}));
  EXPECT_FALSE(clipboard_->set_files({}));
  EXPECT_EQ(read_clipboard("UTF8_STRING"), "kept");

  // A hook that returns false stands for a main loop that has ended. set_text then fails with a
  // message instead of waiting.
  auto ended = make_gtk_clipboard([](std::move_only_function<void()>) { return false; });
  auto refused = ended->set_text("late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the program is ending");
}

TEST(MemoryClipboard, RecordsAndRefuses) {
  MemoryClipboard clipboard;
  ASSERT_TRUE(clipboard.set_text("a"));
  EXPECT_EQ(std::get<std::string>(clipboard.contents()), "a");
  clipboard.refuse_with("clipboard busy");
  EXPECT_EQ(clipboard.set_files({"/x"}).error(), "clipboard busy");
  EXPECT_EQ(std::get<std::string>(clipboard.contents()), "a");
  // Only accepted sets are counted: one success plus one refusal gives 1.
  EXPECT_EQ(clipboard.set_count(), 1);
}

}  // namespace
}  // namespace brimlow::platform
