// The program itself capturing a private Xvfb with two monitors and a window manager: a known
// picture is the desktop's background, and every PNG the program makes must hold exactly its
// pixels.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/png/png.hpp"
#include "platform/screen/screen.hpp"
#include "settings/settings_record.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = BRIMLOW_PROGRAM;
constexpr std::uint32_t kScreenWidth = 1920;
constexpr std::uint32_t kScreenHeight = 1080;
// LEFT (primary) 0..1280, RIGHT 1280..1920.
constexpr std::uint32_t kLeftWidth = 1280;

std::array<std::uint8_t, 4> picture_pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
          static_cast<std::uint8_t>((x >> 5) * 16 + (y >> 5)), 255};
}

std::vector<std::uint8_t> picture_rect(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                       std::uint32_t h) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{w} * h * 4);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      auto p = picture_pixel(x + c, y + r);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> rgba_of(const platform::ScreenGrab& grab) {
  std::vector<std::uint8_t> rgba(std::size_t{grab.width} * grab.height * 4);
  platform::bgrx_to_rgba(grab.bgrx, grab.bgrx_stride, rgba.data(), std::size_t{grab.width} * 4,
                         grab.width, grab.height);
  return rgba;
}

struct ScreenLook {
  std::size_t red = 0;      // pixels of pure red
  std::size_t colours = 0;  // distinct colours
};
ScreenLook look_at_screen() {
  ScreenLook look;
  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber) return look;
  auto grab = (*grabber)->grab(0, 0, kScreenWidth, kScreenHeight);
  if (!grab) return look;
  std::unordered_set<std::uint32_t> colours;
  const std::vector<std::uint8_t> rgba = rgba_of(*grab);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    look.red += rgba[i] == 255 && rgba[i + 1] == 0 && rgba[i + 2] == 0;
    colours.insert(std::uint32_t{rgba[i]} << 16 | std::uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
  }
  look.colours = colours.size();
  return look;
}

// The whole screen as RGBA, or empty when it cannot be grabbed.
std::vector<std::uint8_t> screen_pixels() {
  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber) return {};
  auto grab = (*grabber)->grab(0, 0, kScreenWidth, kScreenHeight);
  return grab ? rgba_of(*grab) : std::vector<std::uint8_t>{};
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t visible_overlays() {
  const std::string ids =
      command_output("xdotool search --onlyvisible --name '^Capture$' 2>/dev/null");
  std::size_t lines = 0;
  for (char c : ids) lines += c == '\n';
  return lines;
}

// The xdotool command that drags with the left button from `from` through `via` to `to`.
std::vector<std::string> drag(std::pair<int, int> from, std::pair<int, int> via,
                              std::pair<int, int> to) {
  std::vector<std::string> argv{"xdotool"};
  auto move = [&](std::pair<int, int> point) {
    argv.insert(argv.end(), {"mousemove", std::to_string(point.first), std::to_string(point.second),
                             "sleep", "0.1"});
  };
  move(from);
  argv.insert(argv.end(), {"mousedown", "1"});
  move(via);
  move(to);
  argv.insert(argv.end(), {"mouseup", "1"});
  return argv;
}

// xdotool input made at once in a 400 x 300 region selected from (200, 200): the rectangle tool's
// key, a rectangle from (300, 300) to (500, 400) and Enter.
std::vector<std::string> rectangle_tool_then_enter() {
  std::vector<std::string> argv{"xdotool", "key", "r"};
  const std::vector<std::string> rectangle = drag({300, 300}, {400, 350}, {500, 400});
  argv.insert(argv.end(), rectangle.begin() + 1, rectangle.end());
  argv.insert(argv.end(), {"key", "Return"});
  return argv;
}

// Where the editor window `id` shows the region from (200, 200) to (600, 500) at its own size:
// the screen position of its top left pixel, found by its pixels inside the window; none while it
// does not show.
std::optional<std::pair<int, int>> region_in_window(const std::string& id) {
  std::istringstream facts(command_output("xdotool getwindowgeometry --shell " + id));
  int left = -1, top = -1, width = 0, height = 0;
  for (std::string line; std::getline(facts, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") left = value;
    if (key == "Y") top = value;
    if (key == "WIDTH") width = value;
    if (key == "HEIGHT") height = value;
  }
  const std::vector<std::uint8_t> screen = screen_pixels();
  if (left < 0 || top < 0 || screen.empty()) return std::nullopt;
  auto matches = [&](int x, int y, std::uint32_t px, std::uint32_t py) {
    if (x < 0 || y < 0 || x >= int(kScreenWidth) || y >= int(kScreenHeight)) return false;
    const std::size_t i = (std::size_t(y) * kScreenWidth + std::size_t(x)) * 4;
    const auto want = picture_pixel(px, py);
    return std::equal(want.begin(), want.begin() + 3, screen.begin() + std::ptrdiff_t(i));
  };
  for (int y = top; y + 300 <= top + height; ++y) {
    for (int x = left; x + 400 <= left + width; ++x) {
      if (matches(x, y, 200, 200) && matches(x + 1, y, 201, 200) && matches(x, y + 1, 200, 201) &&
          matches(x + 399, y, 599, 200) && matches(x, y + 299, 200, 499) &&
          matches(x + 399, y + 299, 599, 499)) {
        return std::pair{x, y};
      }
    }
  }
  return std::nullopt;
}

// A control of a page as the page last told of it (debug log): where it is in its window (CSS
// pixels).
struct Control {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Control> control_in(const std::string& log, std::string_view page,
                                  std::string_view name) {
  const std::string line = fmt::format("[ui] {}: control \"{}\" at ", page, name);
  const std::size_t at = log.rfind(line);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(log.substr(at + line.size(), log.find('\n', at) - at - line.size()));
  Control control;
  if (!(fields >> control.x >> control.y >> control.width >> control.height)) return std::nullopt;
  return control;
}

// What the program tells the user when a session ended with its page.
constexpr std::string_view kInterrupted = "Capture interrupted";

class CaptureProgramTest : public ::testing::Test, protected ProgramHome {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<std::optional<XServer>>(
        XServer::start(fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)));
    if (!*x_) return;
    ::setenv("DISPLAY", (**x_).display.c_str(), 1);
    run_command({"xrandr", "--setmonitor", "*LEFT", "1280/338x1080/285+0+0", "screen"});
    run_command({"xrandr", "--setmonitor", "RIGHT", "640/169x1080/285+1280+0", "none"});
    picture_ = std::make_unique<TempDir>();
    // openbox keeps its log under a home of the suite's own: the tests' homes come and go under
    // it (a repeated run starts it again after the first test's home was removed).
    wm_ = std::make_unique<std::optional<ChildProcess>>(ChildProcess::spawn(
        {"env", "HOME=" + picture_->path().string(),
         "XDG_CACHE_HOME=" + (picture_->path() / ".cache").string(), "openbox"}));
    // The known picture, as the root window's background (it survives windows on top).
    const auto rgba = picture_rect(0, 0, kScreenWidth, kScreenHeight);
    auto png = platform::encode_png(rgba, kScreenWidth, kScreenHeight, kScreenWidth * 4,
                                    platform::PngEffort::kFast);
    const auto file = picture_->path() / "picture.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    show_picture();
  }
  static void TearDownTestSuite() {
    wm_.reset();
    x_.reset();
    picture_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(x_ && *x_) << "Xvfb did not start";
    std::filesystem::create_directories(config_dir());
    enter((**x_).display);
    ::setenv("BRIMLOW_DEBUG", "1", 1);
  }

  std::filesystem::path shots() const { return root() / "shots"; }

  void write_settings(settings::AfterCapture action) {
    settings::Settings stored;
    stored.welcome_shown = true;
    stored.autostart = false;
    stored.cli_triggers = true;
    stored.copy_on_save = false;
    stored.after_capture = action;
    stored.save_dir = shots().string();
    stored.last_version = "1.2.1";
    std::ofstream(config_dir() / "settings.json") << settings::settings_to_file_text(stored);
  }

  // The one PNG in the save folder, once it is complete.
  std::optional<platform::DecodedPng> saved_png() {
    std::optional<platform::DecodedPng> decoded;
    wait_until(
        [&] {
          if (!std::filesystem::exists(shots())) return false;
          for (const auto& entry : std::filesystem::directory_iterator(shots())) {
            if (auto png = platform::decode_png(read_bytes(entry.path()))) {
              decoded = std::move(*png);
              return true;
            }
          }
          return false;
        },
        {}, 60s);
    return decoded;
  }

  // Starts the program and waits until the warm-up has made its overlays, which stay hidden.
  std::optional<ChildProcess> start_and_wait_for_overlays() {
    auto program = start();
    if (!program) return std::nullopt;
    auto exist = [] {
      return !command_output("xdotool search --name '^Capture$' 2>/dev/null").empty();
    };
    EXPECT_TRUE(wait_until(exist, {}, 60s)) << "no overlay windows\n" << errors();
    EXPECT_EQ(visible_overlays(), 0) << "an overlay was shown before any capture\n" << errors();
    return program;
  }

  // Waits until the pages of `count` overlays hold their session's picture and take input: the
  // debug line "overlay {id} page ready" of each, written after the first `from` bytes of the
  // standard error.
  bool wait_for_ready_pages(std::size_t count, std::size_t from = 0) {
    auto ready = [&] {
      std::set<std::string> ids;
      const std::string text = errors();
      std::istringstream lines(text.substr(std::min(from, text.size())));
      for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kStart = "[brimlow] overlay ";
        if (!line.starts_with(kStart)) continue;
        const std::size_t space = line.find(' ', kStart.size());
        if (space != std::string::npos && line.compare(space, 12, " page ready ") == 0) {
          ids.insert(line.substr(kStart.size(), space - kStart.size()));
        }
      }
      return ids.size() >= count;
    };
    return wait_until(ready, {}, 120s);
  }

  // Asks the running program for a capture and waits until both overlays take input.
  void open_session() {
    const std::size_t from = errors().size();
    ASSERT_EQ(run_command({kProgram, "--capture"}), 0);
    ASSERT_TRUE(wait_until([] { return visible_overlays() == 2; }, {}, 60s)) << errors();
    ASSERT_TRUE(wait_for_ready_pages(2, from)) << errors();
  }

  // Selects the region from (200, 200) to (600, 500) of the left monitor, 400 x 300 pixels, and
  // waits until the in-place editor's canvas over it is ready: the `canvases`th of the program.
  void select_for_in_place(std::size_t canvases = 1) {
    ASSERT_EQ(run_command(drag({200, 200}, {400, 350}, {600, 500})), 0);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(errors(), "in-place canvas ready 400x300") >= canvases; }, {}, 60s))
        << errors();
  }

  // True once no overlay shows.
  static bool overlays_gone() {
    return wait_until([] { return visible_overlays() == 0; }, {}, 60s);
  }

  // Drags a region on the right monitor and checks the clipboard holds exactly its pixels.
  void copy_region(int left, int top) {
    ASSERT_EQ(run_command(drag({left, top}, {left + 50, top + 40}, {left + 100, top + 80})), 0);
    std::optional<platform::DecodedPng> png;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string bytes =
              command_output("xclip -selection clipboard -t image/png -o 2>/dev/null");
          auto decoded =
              platform::decode_png(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
          if (!decoded || decoded->rgba != picture_rect(left, top, 100, 80)) return false;
          png = std::move(*decoded);
          return true;
        },
        {}, 60s))
        << errors();
    EXPECT_TRUE(overlays_gone()) << errors();
  }

  // The bytes of the PNG on the clipboard, once there is one.
  void wait_for_clipboard_png(std::string& bytes) {
    ASSERT_TRUE(wait_until(
        [&] {
          bytes = command_output("xclip -selection clipboard -t image/png -o 2>/dev/null");
          return bytes.size() > 8;
        },
        {}, 60s))
        << errors();
  }

  // The PNG on the clipboard is the region from (200, 200) to (600, 500) with a red rectangle
  // from (300, 300) to (500, 400) on it, and the screen as it was everywhere else.
  void expect_region_with_rectangle() {
    std::string png_text;
    ASSERT_NO_FATAL_FAILURE(wait_for_clipboard_png(png_text));
    auto png = platform::decode_png(std::vector<std::uint8_t>(png_text.begin(), png_text.end()));
    ASSERT_TRUE(png) << png.error();
    ASSERT_EQ(png->width, 400u) << errors();
    ASSERT_EQ(png->height, 300u) << errors();
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t i = (std::size_t{y} * png->width + x) * 4;
      return std::array<std::uint8_t, 4>{png->rgba[i], png->rgba[i + 1], png->rgba[i + 2],
                                         png->rgba[i + 3]};
    };
    const std::array<std::uint8_t, 4> red{255, 59, 48, 255};
    EXPECT_EQ(pixel(100, 150), red) << errors();
    EXPECT_EQ(pixel(300, 150), red);
    EXPECT_EQ(pixel(200, 100), red);
    // Inside and outside the rectangle: the screen as it was, to the byte, everywhere away from
    // its outline.
    EXPECT_EQ(pixel(200, 150), picture_pixel(400, 350));
    EXPECT_EQ(pixel(20, 20), picture_pixel(220, 220));
    std::size_t changed = 0;
    for (std::uint32_t y = 0; y < 300; ++y) {
      for (std::uint32_t x = 0; x < 400; ++x) {
        const bool near_x = x + 8 >= 100 && x <= 300 + 8;
        const bool near_y = y + 8 >= 100 && y <= 200 + 8;
        const bool near_outline =
            (near_x && near_y) && !(x > 108 && x + 8 < 300 && y > 108 && y + 8 < 200);
        if (!near_outline) changed += pixel(x, y) != picture_pixel(200 + x, 200 + y);
      }
    }
    EXPECT_EQ(changed, 0u) << errors();
  }

  static void show_picture() {
    run_command({"display", "-window", "root", (picture_->path() / "picture.png").string()});
  }

  static inline std::unique_ptr<std::optional<XServer>> x_;
  static inline std::unique_ptr<std::optional<ChildProcess>> wm_;
  static inline std::unique_ptr<TempDir> picture_;
};

TEST_F(CaptureProgramTest, FullScreenCaptureSavesThePrimaryMonitorPixelForPixel) {
  write_settings(settings::AfterCapture::kSave);
  auto program = start({"--capture-full"});
  ASSERT_TRUE(program);
  auto png = saved_png();
  ASSERT_TRUE(png) << errors();
  EXPECT_EQ(png->width, kLeftWidth);
  EXPECT_EQ(png->height, kScreenHeight);
  EXPECT_TRUE(png->rgba == picture_rect(0, 0, kLeftWidth, kScreenHeight)) << errors();
}

TEST_F(CaptureProgramTest, DraggedRegionIsSavedExactly) {
  write_settings(settings::AfterCapture::kSave);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  // On the right monitor: from (1400, 100) to (1600, 250), 200 x 150 pixels.
  ASSERT_EQ(run_command(drag({1400, 100}, {1500, 180}, {1600, 250})), 0);
  auto png = saved_png();
  ASSERT_TRUE(png) << errors();
  EXPECT_EQ(png->width, 200u);
  EXPECT_EQ(png->height, 150u);
  EXPECT_TRUE(png->rgba == picture_rect(1400, 100, 200, 150));
  EXPECT_TRUE(overlays_gone());
}

TEST_F(CaptureProgramTest, ClipboardHoldsThePngWhileTheProgramRuns) {
  write_settings(settings::AfterCapture::kClipboard);
  auto program = start({"--capture-full"});
  ASSERT_TRUE(program);
  std::string png_text;
  ASSERT_NO_FATAL_FAILURE(wait_for_clipboard_png(png_text));
  auto png = platform::decode_png(std::vector<std::uint8_t>(png_text.begin(), png_text.end()));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, kLeftWidth);
  EXPECT_EQ(png->height, kScreenHeight);
}

TEST_F(CaptureProgramTest, OverlaysShowTheFrozenScreenUntilEscapeEndsTheSession) {
  write_settings(settings::AfterCapture::kSave);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());

  // The desktop changes beneath the overlays; they keep showing the moment of the capture (the
  // picture's many colours, dimmed by the page), not the new red nor a blank window.
  ASSERT_EQ(run_command({"xsetroot", "-solid", "#ff0000"}), 0);
  // The page draws its crosshair where the pointer goes: once it has moved on screen, the
  // overlays have painted since the desktop turned red, and red would show through by now.
  const auto before = screen_pixels();
  ASSERT_EQ(run_command({"xdotool", "mousemove", "300", "700"}), 0);
  ASSERT_TRUE(wait_until([&] { return screen_pixels() != before; }, {}, 60s))
      << "the crosshair never moved\n"
      << errors();
  const ScreenLook frozen = look_at_screen();
  EXPECT_EQ(frozen.red, 0u);
  EXPECT_GT(frozen.colours, 10000u);

  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  EXPECT_TRUE(overlays_gone()) << errors();
  EXPECT_TRUE(wait_until([] { return look_at_screen().red > 1000000; }, {}, 60s));
  EXPECT_FALSE(std::filesystem::exists(shots()) && !std::filesystem::is_empty(shots()));
  show_picture();
}

// The annotation layer over a kept selection: its canvas shows once the page has the pixels.
TEST_F(CaptureProgramTest, InPlaceRectangleIsCopiedWithTheRegion) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(select_for_in_place());
  // The canvas takes the mouse once the page shows the tool chosen.
  ASSERT_EQ(run_command({"xdotool", "key", "r"}), 0);
  ASSERT_TRUE(
      wait_until([&] { return errors().find("in-place tool rect") != std::string::npos; }, {}, 60s))
      << errors();
  // A rectangle from (300, 300) to (500, 400): (100, 100) to (300, 200) in the region.
  ASSERT_EQ(run_command(drag({300, 300}, {400, 350}, {500, 400})), 0);
  // The browser queues mouse and key events apart: a busy page can get the key before the mouse
  // was let go, so Return waits until the rectangle is kept.
  ASSERT_TRUE(
      wait_until([&] { return errors().find("in-place shapes 1") != std::string::npos; }, {}, 60s))
      << errors();
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}), 0);
  ASSERT_NO_FATAL_FAILURE(expect_region_with_rectangle());
  EXPECT_TRUE(overlays_gone()) << errors();
}

// Input made at once, in a web process that has just started: the selection while the overlay
// pages may still load, then the tool key, a rectangle and Enter right after the release, while
// the in-place editor is not up yet. All of it arrives, in the order it was made.
TEST_F(CaptureProgramTest, InputRightAfterTheOverlaysShowInAFreshProcessArrivesInOrder) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start({"--capture"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([] { return visible_overlays() == 2; }, {}, 60s)) << errors();
  // Keys go to the focused window: the overlay under the pointer takes the focus.
  ASSERT_EQ(run_command({"xdotool", "mousemove", "200", "200"}), 0);
  ASSERT_TRUE(
      wait_until([&] { return errors().find("focus -> overlay") != std::string::npos; }, {}, 60s))
      << errors();
  std::vector<std::string> input = drag({200, 200}, {400, 350}, {600, 500});
  const std::vector<std::string> drawing = rectangle_tool_then_enter();
  input.insert(input.end(), drawing.begin() + 1, drawing.end());
  ASSERT_EQ(run_command(input), 0);
  ASSERT_NO_FATAL_FAILURE(expect_region_with_rectangle());
  EXPECT_TRUE(overlays_gone()) << errors();
}

// A tool key, a rectangle and Enter made while the editor's page is busy (its process stopped
// for the while). The page does not claim the tool key, so the view hands it on to the window
// once the page has seen it, which is after the rectangle and Enter came: Enter must still reach
// the page, and the tool key only once.
TEST_F(CaptureProgramTest, AToolKeyARectangleAndEnterMadeAtOnceInTheEditorArriveInOrder) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(select_for_in_place());
  const std::vector<std::string> input = rectangle_tool_then_enter();
  const std::string parent = std::to_string(program->pid());
  ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
  const int made = run_command(input);
  ASSERT_EQ(run_command({"pkill", "-CONT", "-P", parent, "WebKitWebProces"}), 0);
  ASSERT_EQ(made, 0);
  ASSERT_NO_FATAL_FAILURE(expect_region_with_rectangle());
  EXPECT_TRUE(overlays_gone()) << errors();
}

TEST_F(CaptureProgramTest, ADoubleClickRightAfterTheSelectionInAFreshProcessCopiesIt) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start({"--capture"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([] { return visible_overlays() == 2; }, {}, 60s)) << errors();
  // Made while the fresh page loads and draws its first frames: held, and handed over later.
  std::vector<std::string> input = drag({200, 200}, {400, 350}, {600, 500});
  input.insert(input.end(),
               {"mousemove", "400", "350", "click", "--repeat", "2", "--delay", "80", "1"});
  ASSERT_EQ(run_command(input), 0);
  std::string png_text;
  ASSERT_NO_FATAL_FAILURE(wait_for_clipboard_png(png_text));
  auto png = platform::decode_png(std::vector<std::uint8_t>(png_text.begin(), png_text.end()));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 400u) << errors();
  EXPECT_EQ(png->height, 300u) << errors();
  EXPECT_TRUE(overlays_gone()) << errors();
}

TEST_F(CaptureProgramTest, InPlaceEditOpensTheEditorWindowWithTheRegion) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_EQ(run_command(drag({1400, 100}, {1500, 180}, {1600, 250})), 0);
  ASSERT_TRUE(wait_until(
      [&] { return errors().find("in-place canvas ready 200x150") != std::string::npos; }, {}, 60s))
      << errors();
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+e"}), 0);
  EXPECT_TRUE(wait_until([] { return !visible_window("Brimlow – 200 × 150").empty(); }, {}, 60s))
      << errors();
  EXPECT_TRUE(overlays_gone()) << errors();
}

TEST_F(CaptureProgramTest, AFailedWriteLeavesNoFileAndTheProgramRunsOn) {
  write_settings(settings::AfterCapture::kSave);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  // A file size limit far below the PNG: the write fails part-way, as on a full disk.
  rlimit limit{};
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  const rlimit before = limit;
  limit.rlim_cur = 16 * 1024;
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  ASSERT_EQ(run_command({kProgram, "--capture-full"}), 0);
  ASSERT_TRUE(wait_until(
      [&] { return errors().find("[capture] cannot write ") != std::string::npos; }, {}, 60s))
      << errors();
  EXPECT_TRUE(program->running());
  // Nothing at all: neither a truncated image under its name nor a temporary.
  EXPECT_TRUE(!std::filesystem::exists(shots()) || std::filesystem::is_empty(shots()));

  // The program runs on, and the next capture is saved whole.
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  ASSERT_EQ(run_command({kProgram, "--capture-full"}), 0);
  auto png = saved_png();
  ASSERT_TRUE(png) << errors();
  EXPECT_TRUE(png->rgba == picture_rect(0, 0, kLeftWidth, kScreenHeight));
}

// The overlays' web process ended from outside: its pages load again at once, so a session that
// starts meanwhile shows its frozen image and the pages take over; one that shows when it ends is
// over within moments, the user told, and the next one works.
TEST_F(CaptureProgramTest, SessionsWhileTheOverlayPagesLoadAgainAndAfterTheirProcessDiedWork) {
  write_settings(settings::AfterCapture::kClipboard);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  ASSERT_TRUE(overlays_gone()) << errors();

  // Killed at rest: no error for the user, the program goes on, the pages load again.
  constexpr std::string_view kReloading = "again after their web process ended";
  std::size_t reloads = count_of(errors(), kReloading);
  ASSERT_GT(kill_web_processes(*program), 0) << errors();
  ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReloading) > reloads; }, {}, 60s))
      << errors();
  EXPECT_TRUE(program->running());
  EXPECT_EQ(count_of(errors(), kInterrupted), 0u) << errors();
  // At once, while the pages load again: the frozen image shows, and the pages take over.
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(copy_region(1350, 120));

  // Killed while a session shows: the session ends, the user hears of it, the next one works.
  ASSERT_NO_FATAL_FAILURE(open_session());
  reloads = count_of(errors(), kReloading);
  ASSERT_GT(kill_web_processes(*program), 0) << errors();
  EXPECT_TRUE(overlays_gone()) << errors();
  EXPECT_TRUE(wait_until([&] { return errors().find(kInterrupted) != std::string::npos; }, {}, 60s))
      << errors();
  ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReloading) > reloads; }, {}, 60s))
      << errors();
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(copy_region(1420, 300));
  EXPECT_TRUE(program->running());
}

// A session started just after the overlays' web process died, before the program has seen the
// death: the page loads again within the session and takes all the input made on it meanwhile,
// in order. First made certain: the process is stopped (it answers nothing, as one that died
// unseen), the session opens over it, the selection, a rectangle and Enter are made, and only
// then does it die. Then as a user meets it: killed, and the shortcut at once.
TEST_F(CaptureProgramTest, InputMadeOnAPageThatDiedUnseenReachesThePageLoadedAgainInOrder) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  // The pages have run: a session opens over them as they are.
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  ASSERT_TRUE(wait_until([] { return visible_overlays() == 0; }, {}, 60s)) << errors();

  constexpr std::string_view kReloading = "again after their web process ended";
  // The session over a page that is gone, the selection, a rectangle and Enter made at once.
  auto session_and_input = [&](const std::function<void()>& before,
                               const std::function<void()>& after) {
    const std::size_t from = errors().size();
    const std::size_t reloads = count_of(errors(), kReloading);
    // Whatever the clipboard held: the copy below must be a new one.
    ASSERT_EQ(run_command({"sh", "-c", "printf none | xclip -selection clipboard"}), 0);
    before();
    ASSERT_EQ(run_command({kProgram, "--capture"}), 0);
    ASSERT_TRUE(wait_until([] { return visible_overlays() == 2; }, {}, 60s)) << errors();
    // Keys go to the focused window: the overlay under the pointer takes the focus.
    ASSERT_EQ(run_command({"xdotool", "mousemove", "200", "200"}), 0);
    ASSERT_TRUE(wait_until(
        [&] { return errors().find("focus -> overlay", from) != std::string::npos; }, {}, 60s))
        << errors();
    std::vector<std::string> input = drag({200, 200}, {400, 350}, {600, 500});
    const std::vector<std::string> drawing = rectangle_tool_then_enter();
    input.insert(input.end(), drawing.begin() + 1, drawing.end());
    ASSERT_EQ(run_command(input), 0);
    after();
    ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReloading) > reloads; }, {}, 60s))
        << errors();
    ASSERT_NO_FATAL_FAILURE(expect_region_with_rectangle());
    EXPECT_TRUE(wait_until([] { return visible_overlays() == 0; }, {}, 60s)) << errors();
    EXPECT_EQ(count_of(errors(), kInterrupted), 0u) << errors();
  };

  const std::string parent = std::to_string(program->pid());
  ASSERT_NO_FATAL_FAILURE(session_and_input(
      [&] {
        ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
      },
      [&] { ASSERT_GT(kill_web_processes(*program), 0); }));
  EXPECT_NE(errors().find("input event(s) kept for its page loading again"), std::string::npos)
      << errors();
  ASSERT_NO_FATAL_FAILURE(
      session_and_input([&] { ASSERT_GT(kill_web_processes(*program), 0); }, [] {}));
  EXPECT_TRUE(program->running());
}

// The web processes the program started, by the pid the system gives them.
std::set<pid_t> web_processes_of(const ChildProcess& program) {
  std::set<pid_t> found;
  std::istringstream pids(
      command_output("pgrep -P " + std::to_string(program.pid()) + " WebKitWebProces 2>/dev/null"));
  for (pid_t pid = 0; pids >> pid;) found.insert(pid);
  return found;
}

// An Escape made while the overlay's page loads (its web process ended, the new one has not run
// it yet) comes after what was made before it, as the page takes it: the selection, the text
// tool, a click and "abc", then Escape ends the text being typed and Enter copies the region with
// it. The session's global Escape must not end the session ahead of that input.
TEST_F(CaptureProgramTest, EscapeMadeWhileTheOverlayPageLoadsActsAfterTheInputBeforeIt) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  ASSERT_TRUE(overlays_gone()) << errors();
  ASSERT_EQ(run_command({"sh", "-c", "printf none | xclip -selection clipboard"}), 0);

  // The processes that come in place of the killed ones are stopped as soon as they are there,
  // before their pages run; they go on once all the input is made.
  const std::set<pid_t> old = web_processes_of(*program);
  std::set<pid_t> stopped;
  auto go_on = [&] {
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    stopped.clear();
  };
  ASSERT_GT(kill_web_processes(*program), 0) << errors();
  const auto down = std::chrono::steady_clock::now();
  const bool all_stopped = wait_until(
      [&] {
        for (pid_t pid : web_processes_of(*program)) {
          if (!old.contains(pid) && !stopped.contains(pid) && ::kill(pid, SIGSTOP) == 0) {
            stopped.insert(pid);
          }
        }
        return stopped.size() >= old.size();
      },
      {}, 60s);
  if (!all_stopped) go_on();
  ASSERT_TRUE(all_stopped) << "the web processes did not come again\n" << errors();

  const std::size_t from = errors().size();
  auto made = [&]() -> ::testing::AssertionResult {
    if (run_command({kProgram, "--capture"}) != 0) return ::testing::AssertionFailure();
    if (!wait_until([] { return visible_overlays() == 2; }, {}, 60s)) {
      return ::testing::AssertionFailure() << "the overlays never showed";
    }
    // Keys go to the focused window: the overlay under the pointer takes the focus.
    if (run_command({"xdotool", "mousemove", "200", "200"}) != 0 ||
        !wait_until([&] { return errors().find("focus -> overlay", from) != std::string::npos; },
                    {}, 60s)) {
      return ::testing::AssertionFailure() << "no overlay took the focus";
    }
    std::vector<std::string> select = drag({200, 200}, {400, 350}, {600, 500});
    select.insert(select.end(), {"key", "t", "mousemove", "300", "300", "click", "1"});
    // xdotool types the rest of its command line: the keys after it are a command of their own.
    if (run_command(select) != 0 || run_command({"xdotool", "type", "abc"}) != 0 ||
        run_command({"xdotool", "key", "Escape", "key", "Return"}) != 0) {
      return ::testing::AssertionFailure() << "xdotool failed";
    }
    return ::testing::AssertionSuccess();
  }();
  const bool page_down_long = std::chrono::steady_clock::now() - down >= 10s;
  go_on();
  ASSERT_TRUE(made) << errors().substr(from);
  if (page_down_long) {
    // A machine so loaded that making the input took about as long as a page may stay down
    // (10 s): the shell then takes the Escape, by design, and the session ends; or, when the
    // page's time was not yet up, the Escape waited in line as below.
    EXPECT_TRUE(wait_until(
        [&] {
          return errors().find("while its page cannot take it: the session ends", from) !=
                     std::string::npos ||
                 errors().find("in-place texts [\"abc\"]", from) != std::string::npos;
        },
        {}, 60s))
        << errors().substr(from);
    EXPECT_TRUE(overlays_gone()) << errors().substr(from);
    return;
  }
  // Made while the page had not run: the Escape waited in line.
  EXPECT_NE(errors().find("an Escape the shortcut took waits behind", from), std::string::npos)
      << errors().substr(from);

  std::string png_text;
  ASSERT_NO_FATAL_FAILURE(wait_for_clipboard_png(png_text));
  auto png = platform::decode_png(std::vector<std::uint8_t>(png_text.begin(), png_text.end()));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 400u) << errors().substr(from);
  EXPECT_EQ(png->height, 300u);
  EXPECT_NE(errors().find("in-place texts [\"abc\"]", from), std::string::npos)
      << errors().substr(from);
  EXPECT_TRUE(overlays_gone()) << errors().substr(from);
}

// In-place annotation takes the keys from the page: a page that dies or hangs there must not keep
// the overlays up. A copy asked for just as the page dies is made or the user is told it was not.
TEST_F(CaptureProgramTest, ADeadOrHungPageDuringInPlaceEditingNeverKeepsTheScreen) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  auto select = [&](std::size_t canvases) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(select_for_in_place(canvases + 1));
  };

  // Each kill is over once the pages load again: a later session must not meet it.
  constexpr std::string_view kReloading = "again after their web process ended";
  auto kill_and_wait_for_reload = [&] {
    const std::size_t reloads = count_of(errors(), kReloading);
    ASSERT_GT(kill_web_processes(*program), 0) << errors();
    ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReloading) > reloads; }, {}, 60s))
        << errors();
  };

  // Killed while editing: the session ends and the user is told.
  ASSERT_NO_FATAL_FAILURE(select(0));
  ASSERT_NO_FATAL_FAILURE(kill_and_wait_for_reload());
  EXPECT_TRUE(overlays_gone()) << errors();
  EXPECT_TRUE(wait_until([&] { return count_of(errors(), kInterrupted) == 1; }, {}, 60s))
      << errors();

  // Return and the kill together: the copy is made or it is reported lost, never neither.
  ASSERT_NO_FATAL_FAILURE(select(1));
  ASSERT_EQ(run_command({"xdotool", "key", "Return"}), 0);
  ASSERT_NO_FATAL_FAILURE(kill_and_wait_for_reload());
  EXPECT_TRUE(overlays_gone()) << errors();
  EXPECT_TRUE(wait_until(
      [&] {
        if (count_of(errors(), kInterrupted) == 2) return true;
        const std::string bytes =
            command_output("xclip -selection clipboard -t image/png -o 2>/dev/null");
        auto png = platform::decode_png(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return png && png->width == 400 && png->height == 300;
      },
      {}, 60s))
      << errors();

  // Hung while editing, after a key it was handed: one Escape still ends the session, once the
  // page has left that key unanswered for a while. The Escape waits behind the key, never sent to
  // WebKit, whose own check of a page that does not answer starts only with input it sends.
  ASSERT_NO_FATAL_FAILURE(select(2));
  ASSERT_EQ(
      run_command({"pkill", "-STOP", "-P", std::to_string(program->pid()), "WebKitWebProces"}), 0);
  ASSERT_EQ(run_command({"xdotool", "key", "r", "key", "Escape"}), 0);
  const bool ended = wait_until([] { return visible_overlays() == 0; }, {}, 60s);
  (void)run_command({"pkill", "-CONT", "-P", std::to_string(program->pid()), "WebKitWebProces"});
  EXPECT_TRUE(ended) << errors();
  EXPECT_NE(errors().find("has not answered its input for"), std::string::npos) << errors();

  // And the next session works.
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  EXPECT_TRUE(wait_until([] { return visible_overlays() == 0; }, {}, 60s)) << errors();
  EXPECT_TRUE(program->running());
}

// Typing into the in-place text tool with no pause between keys, the page running or stopped a
// while (past the shell's wait for its answer): every key reaches the text once and in order.
TEST_F(CaptureProgramTest, TextTypedAtOnceIntoTheInPlaceTextToolArrivesWhole) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  const std::string parent = std::to_string(program->pid());
  struct Case {
    std::size_t length;
    bool stopped;
  };
  std::size_t canvases = 0;
  for (const Case c : {Case{200, false}, Case{2000, false}, Case{200, true}}) {
    SCOPED_TRACE(fmt::format("{} characters{}", c.length, c.stopped ? ", page stopped" : ""));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(select_for_in_place(++canvases));
    const std::string text = typed_text(c.length);
    const std::size_t from = errors().size();
    ASSERT_EQ(run_command({"xdotool", "key", "t", "mousemove", "300", "300", "click", "1"}), 0);
    if (c.stopped) {
      ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
    }
    const int typed = run_command({"xdotool", "type", "--delay", "0", text});
    const int ended = run_command({"xdotool", "key", "Return"});
    if (c.stopped) {
      // Stopped until the shell has given up waiting for the page's answer.
      EXPECT_TRUE(wait_until(
          [&] { return errors().find("has not answered its input", from) != std::string::npos; },
          {}, 60s));
      ASSERT_EQ(run_command({"pkill", "-CONT", "-P", parent, "WebKitWebProces"}), 0);
    }
    ASSERT_EQ(typed, 0);
    ASSERT_EQ(ended, 0);
    const std::string expected = fmt::format("in-place texts [\"{}\"]", text);
    EXPECT_TRUE(
        wait_until([&] { return errors().find(expected, from) != std::string::npos; }, {}, 300s))
        << errors().substr(from);
    ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(overlays_gone()) << errors();
  }
}

// A session ended by Escape while its page was stopped leaves nothing behind: the next session's
// tool key, rectangle and Enter all reach it, in order.
TEST_F(CaptureProgramTest, ASessionEndedWhileItsPageWasStoppedLeavesTheNextOneWhole) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  const std::string parent = std::to_string(program->pid());
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(select_for_in_place());
  ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
  const int made = run_command({"xdotool", "key", "r", "sleep", "0.5", "key", "Escape"});
  const bool ended = overlays_gone();
  ASSERT_EQ(run_command({"pkill", "-CONT", "-P", parent, "WebKitWebProces"}), 0);
  ASSERT_EQ(made, 0);
  ASSERT_TRUE(ended) << errors();

  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(select_for_in_place(2));
  ASSERT_EQ(run_command(rectangle_tool_then_enter()), 0);
  ASSERT_NO_FATAL_FAILURE(expect_region_with_rectangle());
  EXPECT_TRUE(overlays_gone()) << errors();
}

// A text typed in the editor window and the toolbar's Save clicked while the text is still being
// edited (the toolbar leaves it the focus): the saved image holds the text as it was typed.
TEST_F(CaptureProgramTest, TheEditorWindowSavesTheTextBeingEdited) {
  write_settings(settings::AfterCapture::kEditor);
  auto program = start_and_wait_for_overlays();
  ASSERT_TRUE(program);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(select_for_in_place());
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+e"}), 0);
  std::string editor;
  ASSERT_TRUE(wait_until([&] { return !(editor = visible_window("Brimlow – 400 × 300")).empty(); },
                         {}, 60s))
      << errors();
  std::optional<std::pair<int, int>> region;
  ASSERT_TRUE(wait_until([&] { return (region = region_in_window(editor)).has_value(); }, {}, 60s))
      << errors();
  std::optional<Control> save;
  ASSERT_TRUE(wait_until(
      [&] { return (save = control_in(errors(), "editor page", "Save")).has_value(); }, {}, 60s))
      << errors();
  const auto [x, y] = *region;
  // xdotool types the rest of its command line: the click on Save is a command of its own.
  ASSERT_EQ(run_command({"xdotool", "key", "t", "mousemove", std::to_string(x + 100),
                         std::to_string(y + 100), "click", "1", "type", "HWHW"}),
            0);
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", editor,
                         std::to_string(save->x + save->width / 2),
                         std::to_string(save->y + save->height / 2), "click", "1"}),
            0);
  auto png = saved_png();
  ASSERT_TRUE(png) << errors();
  ASSERT_EQ(png->width, 400u);
  ASSERT_EQ(png->height, 300u);
  // The text in the annotation colour, right and below of where it was placed; the screen as it
  // was everywhere else.
  std::size_t red = 0;
  std::size_t changed_elsewhere = 0;
  for (std::uint32_t py = 0; py < 300; ++py) {
    for (std::uint32_t px = 0; px < 400; ++px) {
      const std::size_t i = (std::size_t{py} * 400 + px) * 4;
      const std::array<std::uint8_t, 4> pixel{png->rgba[i], png->rgba[i + 1], png->rgba[i + 2],
                                              png->rgba[i + 3]};
      const bool near_text = px + 8 >= 100 && py + 8 >= 100 && py < 200;
      if (near_text)
        red += pixel == std::array<std::uint8_t, 4>{255, 59, 48, 255};
      else
        changed_elsewhere += pixel != picture_pixel(200 + px, 200 + py);
    }
  }
  EXPECT_GT(red, 50u) << errors();
  EXPECT_EQ(changed_elsewhere, 0u);
}

}  // namespace
}  // namespace brimlow::test
