/*
 * Supplies the capture tests with fakes in place of the platform's screen, clipboard and save
 * dialog. FakeScreen builds each grab from screen_pixel, so every byte shows where it was taken.
 * FakeClipboard and FakeDialogs keep what the capture code hands them and answer as the test says.
 * Each fake guards its state with a mutex, and the two with hooks run them outside it. TestApp
 * runs main-thread calls inline and can slip a one-time hook around a thread's next outermost
 * call. CaptureTest builds a temporary folder and a TestApp holding these services, capture state
 * and settings; on teardown it resets the session, waits for other owners of the app to let go,
 * then deletes the folder.
 */
#include "capture/fixture.hpp"

#include <unistd.h>

#include <thread>

#include "capture/state.hpp"

namespace brimlow::test {

// Red is x's low byte, green y's low byte, blue 16 * (x >> 8) + (y >> 8) + 1, alpha 255; (95, 23)
// gives {95, 23, 1, 255}.
std::array<std::uint8_t, 4> screen_pixel(std::int32_t x, std::int32_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8) + 1), 255};
}

std::expected<platform::ScreenGrab, std::string> FakeScreen::grab(std::int32_t x, std::int32_t y,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height) {
  // The hook is copied under the lock and run outside it, so a hook that calls back into this
  // screen or resets the session does not block on the mutex; a hook that throws leaves grab
  // through the exception, after the grab is counted.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++grabs_;
    hook = hook_;
  }
  if (hook) hook();
  {
    std::lock_guard lock(mutex_);
    // A failure matches only the rectangle's left x, and is looked up after the hook has run.
    if (auto it = failures_.find(x); it != failures_.end()) return std::unexpected(it->second);
  }
  // The size is computed in size_t so width * height * 4 cannot wrap in 32 bits; bgrx_owner keeps
  // the shared buffer alive while bgrx points into it.
  auto bgrx = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      const auto p =
          screen_pixel(x + static_cast<std::int32_t>(col), y + static_cast<std::int32_t>(row));
      // Bytes go blue, green, red; the fourth stays 0 from the vector's zero fill, and rows are
      // packed, matching the stride of width * 4.
      const std::size_t at = (std::size_t{row} * width + col) * 4;
      (*bgrx)[at] = p[2];
      (*bgrx)[at + 1] = p[1];
      (*bgrx)[at + 2] = p[0];
    }
  }
  platform::ScreenGrab grab;
  grab.width = width;
  grab.height = height;
  grab.bgrx = bgrx->data();
  grab.bgrx_stride = std::size_t{width} * 4;
  grab.bgrx_owner = bgrx;
  return grab;
}

void FakeScreen::fail_at(std::int32_t x, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[x] = std::move(text);
}

void FakeScreen::on_grab(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

int FakeScreen::grabs() {
  std::lock_guard lock(mutex_);
  return grabs_;
}

// Capture tests never copy text or files, so both of these always fail.
std::expected<void, std::string> FakeClipboard::set_text(std::string_view) {
  return std::unexpected("not used");
}

std::expected<void, std::string> FakeClipboard::set_png(
    std::shared_ptr<const std::vector<std::uint8_t>> png) {
  std::lock_guard lock(mutex_);
  // While a refusal is set the previous PNG stays; refuse(std::nullopt) lets PNGs through again.
  if (refusal_) return std::unexpected(*refusal_);
  png_ = std::move(png);
  return {};
}

std::expected<void, std::string> FakeClipboard::set_files(
    const std::vector<std::filesystem::path>&) {
  return std::unexpected("not used");
}

void FakeClipboard::refuse(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

std::shared_ptr<const std::vector<std::uint8_t>> FakeClipboard::png() {
  std::lock_guard lock(mutex_);
  return png_;
}

std::expected<std::optional<std::filesystem::path>, std::string> FakeDialogs::save_file(
    const platform::SaveDialogRequest& request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the hook, so a hook can read it through last_request while
    // the dialog is open, and the answer is read after the hook, which may change it.
    request_ = request;
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  return answer_;
}

void FakeDialogs::answer(std::expected<std::optional<std::filesystem::path>, std::string> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeDialogs::on_open(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::optional<platform::SaveDialogRequest> FakeDialogs::last_request() {
  std::lock_guard lock(mutex_);
  return request_;
}

// RIGHT starts at x 64, where LEFT ends, and is half LEFT's size in each direction.
std::vector<platform::ScreenMonitor> two_monitors() {
  platform::ScreenMonitor left;
  left.id = 11;
  left.name = "LEFT";
  left.rect = {0, 0, 64, 48};
  left.work_area = left.rect;
  left.primary = true;
  platform::ScreenMonitor right;
  right.id = 12;
  right.name = "RIGHT";
  right.rect = {64, 0, 32, 24};
  right.work_area = right.rect;
  return {left, right};
}

bool TestApp::run_on_main(std::move_only_function<void()> fn) {
  // Counts this thread's nested calls, so only the outermost call runs the hooks; an fn that calls
  // run_on_main again does not.
  static thread_local int depth = 0;
  const bool outermost = depth == 0;
  if (outermost) {
    // fn runs inline on the calling thread; each hook is taken before it runs, so it runs at most
    // once.
    if (auto hook = take(before_)) hook();
  }
  ++depth;
  fn();
  --depth;
  if (outermost) {
    if (auto hook = take(after_)) hook();
  }
  return true;
}

bool TestApp::has_window(std::string_view label) {
  bool found = false;
  // Running the base lookup through run_on_main makes a lookup trigger pending hooks as a real
  // main-thread hop would; naming MemoryApp keeps it from recursing into this override.
  run_on_main([&] { found = MemoryApp::has_window(label); });
  return found;
}

void TestApp::before_next_main(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  // A new hook replaces one not yet run, and only the setting thread's next outermost call takes
  // it.
  before_ = {std::move(hook), std::this_thread::get_id()};
}

void TestApp::after_next_main(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  after_ = {std::move(hook), std::this_thread::get_id()};
}

std::function<void()> TestApp::take(Hook& hook) {
  std::lock_guard lock(hooks_mutex_);
  // Clearing the hook under the lock means two threads cannot both run it.
  if (!hook.run || hook.thread != std::this_thread::get_id()) return nullptr;
  return std::exchange(hook.run, nullptr);
}

namespace {

std::filesystem::path make_folder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brimlow-capture-XXXXXX").string();
  // mkdtemp fills the six X's in place and creates the folder, so the returned path names that
  // folder.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

}  // namespace

CaptureTest::CaptureTest() : folder_(make_folder()) {
  // folder_ is already built here, as it is declared before app_.
  app_ = std::make_shared<TestApp>(folder_ / "config");
  platform::Services services;
  auto monitors = std::make_unique<platform::MemoryMonitorSource>();
  monitors->set_monitors(two_monitors());
  // The pointer cannot be read unless a test sets it.
  monitors->set_pointer(std::unexpected("no pointer"));
  // Raw pointers are kept before ownership moves into services; they stay valid while the app's
  // Services holds the objects.
  monitors_ = monitors.get();
  services.monitors = std::move(monitors);
  auto screen = std::make_unique<FakeScreen>();
  screen_ = screen.get();
  services.screen = std::move(screen);
  auto clipboard = std::make_unique<FakeClipboard>();
  clipboard_ = clipboard.get();
  services.clipboard = std::move(clipboard);
  auto dialogs = std::make_unique<FakeDialogs>();
  dialogs_ = dialogs.get();
  services.dialogs = std::move(dialogs);
  auto shortcuts = std::make_unique<platform::MemoryGlobalShortcuts>();
  shortcuts_ = shortcuts.get();
  services.shortcuts = std::move(shortcuts);
  app_->manage<platform::Services>(std::move(services));
  app_->manage<capture::AppState>();
  settings::Settings settings = settings::default_settings();
  // Saved files land inside the temporary folder, which the destructor removes.
  settings.save_dir = save_dir().string();
  app_->manage<settings::SettingsState>(std::move(settings));
}

CaptureTest::~CaptureTest() {
  // The session is reset first so its threads can end; the wait below gives up after wait_until's
  // limit, and teardown goes on either way.
  capture::reset_capture_session(*app_);
  // Trackers and Escape threads hold handles; let them see the end before the folder goes.
  wait_until([&] { return app_.use_count() == 1; });
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

void CaptureTest::change_settings(const std::function<void(settings::Settings&)>& change) {
  // Settings change as a whole: snapshot, edit, replace.
  settings::Settings next = settings::settings_snapshot(*app_);
  change(next);
  app_->state<settings::SettingsState>().replace(std::move(next));
}

void CaptureTest::start_session(capture::Preselect preselect, capture::SessionMode mode) {
  capture::run_capture_session(app_, preselect, mode);
}

std::vector<shell::MemoryApp::SentEvent> CaptureTest::events(std::string_view name) {
  std::vector<shell::MemoryApp::SentEvent> found;
  // Matching events come back in the order they were sent.
  for (auto& e : app_->sent_events()) {
    if (e.name == name) found.push_back(e);
  }
  return found;
}

bool CaptureTest::visible(std::string_view label) {
  auto record = app_->window_record(label);
  return record && record->visible;
}

bool CaptureTest::escape_registered() { return shortcuts_->is_registered("Escape"); }

bool wait_until(const std::function<bool()>& done) {
  // Generous: on a loaded machine a worker thread may wait seconds for a core.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // done is checked before the deadline, so a condition already true returns at once; otherwise it
  // polls every 2 ms for up to 30 seconds, then returns false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brimlow::test
