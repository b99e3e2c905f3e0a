// From a selected region to a PNG and on to the clipboard, a file, the editor or an upload.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "capture/after_capture.hpp"
#include "capture/capture.hpp"
#include "capture/fixture.hpp"
#include "platform/png/png.hpp"

namespace brimlow::test {
namespace {

using settings::AfterCapture;

// Reads the whole file as raw bytes in binary mode, so the result can be compared byte for byte
// with encoded PNG data or with a known file length.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The screen's pixels of a rectangle, RGBA rows top to bottom.
std::vector<std::uint8_t> screen_rect(std::int32_t x, std::int32_t y, std::uint32_t w,
                                      std::uint32_t h) {
  // Builds the rectangle row by row, one screen_pixel call per pixel with x varying fastest, so
  // the result matches the top-to-bottom RGBA layout that decoded PNGs use. For example,
  // screen_rect(84, 5, 12, 19) is the expected crop for region (20, 5) on monitor 12, which starts
  // at physical x 64.
  std::vector<std::uint8_t> out;
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      auto p = screen_pixel(x + static_cast<std::int32_t>(c), y + static_cast<std::int32_t>(r));
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

std::vector<std::uint8_t> small_png() {
  // The encode result is dereferenced without a check, so every test using small_png relies on
  // encoding this 3 x 2 patch of the screen succeeding.
  const std::vector<std::uint8_t> rgba = screen_rect(0, 0, 3, 2);
  return *platform::encode_png(rgba, 3, 2, 12, platform::PngEffort::kFast);
}

class AfterCaptureTest : public CaptureTest {
 protected:
  // Sets both settings in one change_settings call. copy_on_save defaults to true, so a test that
  // passes only the action also gets the clipboard copy after a save.
  void use(AfterCapture action, bool copy_on_save = true) {
    change_settings([&](settings::Settings& s) {
      s.after_capture = action;
      s.copy_on_save = copy_on_save;
    });
  }
  // Returns an empty list when the save folder does not exist. The list is sorted because
  // directory_iterator gives no fixed order, and tests index files[0].
  std::vector<std::filesystem::path> saved_files() {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(save_dir())) return files;
    for (auto& entry : std::filesystem::directory_iterator(save_dir()))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

// The region {12, 20, 5, 100, 100} asks for 100 x 100 at (20, 5) on a 32 x 24 monitor. Clamping
// leaves 32 - 20 = 12 columns and 24 - 5 = 19 rows, taken from physical x 64 + 20 = 84.
TEST_F(AfterCaptureTest, FinishRegionSavesExactlyTheClampedCropAndEndsTheSession) {
  use(AfterCapture::kSave, /*copy_on_save=*/false);
  start_session();
  // On monitor 12 (physical x 64..96, 32 x 24): runs past the right and bottom edges.
  ASSERT_TRUE(capture::finish_region(handle(), {12, 20, 5, 100, 100}));

  EXPECT_FALSE(state().active);
  EXPECT_FALSE(visible("overlay-12"));
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".png");
  auto decoded = platform::decode_png(read_bytes(files[0]));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 12u);
  EXPECT_EQ(decoded->height, 19u);
  EXPECT_EQ(decoded->rgba, screen_rect(64 + 20, 5, 12, 19));
  // With copy_on_save off, the only results are one capture-done event, whose payload is the saved
  // path as a JSON string, and an empty clipboard.
  auto done = events("capture-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload_json, shell::json_string(files[0].string()));
  EXPECT_EQ(clipboard_->png(), nullptr);

  // The session is gone: a second hand-off finds nothing.
  EXPECT_EQ(capture::finish_region(handle(), {12, 0, 0, 5, 5}).error(), "capture session expired");
}

// Neither refusal ends the session: a zero width gives "empty region", and monitor 99 is treated
// as an unknown session. The overlay stays up and nothing is written.
TEST_F(AfterCaptureTest, FinishRegionRefusalsLeaveTheSessionUp) {
  use(AfterCapture::kSave);
  start_session();
  EXPECT_EQ(capture::finish_region(handle(), {11, 0, 0, 0, 10}).error(), "empty region");
  EXPECT_EQ(capture::finish_region(handle(), {99, 0, 0, 5, 5}).error(), "capture session expired");
  EXPECT_TRUE(state().active);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(saved_files().empty());
}

// The hook resets the session and starts a new one while the first crop is being finished. The
// session_counter of 2 and the live overlay and Escape binding show that finishing the first crop
// left the second session alone.
TEST_F(AfterCaptureTest, FinishRegionEndsOnlyTheSessionItCropped) {
  use(AfterCapture::kSave, /*copy_on_save=*/false);
  start_session();
  // After the crop, Escape ends that session and the user starts the next one.
  app().before_next_main([&] {
    capture::reset_capture_session(app());
    start_session();
  });
  ASSERT_TRUE(capture::finish_region(handle(), {11, 0, 0, 5, 5}));
  EXPECT_EQ(saved_files().size(), 1u);
  EXPECT_EQ(state().session_counter, 2u);
  EXPECT_TRUE(state().active);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(escape_registered());
}

// The crop on monitor 11 equals screen_rect(1, 2, 3, 4) directly, so monitor 11 starts at physical
// (0, 0) in this fixture. The clipboard action sends the literal payload "clipboard" and saves no
// file.
TEST_F(AfterCaptureTest, ClipboardActionCopiesThePngAndSaysSo) {
  use(AfterCapture::kClipboard);
  start_session();
  ASSERT_TRUE(capture::finish_region(handle(), {11, 1, 2, 3, 4}));
  auto png = clipboard_->png();
  ASSERT_TRUE(png);
  auto decoded = platform::decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, screen_rect(1, 2, 3, 4));
  auto done = events("capture-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload_json, R"("clipboard")");
  EXPECT_TRUE(saved_files().empty());
}

// The first call saves, copies and reports once. After the clipboard is made to refuse, the call
// returns the clipboard error but the file is still written, and no second capture-done event is
// sent.
TEST_F(AfterCaptureTest, SaveWithCopyOnSaveCopiesTooAndAFailedCopyKeepsTheFile) {
  use(AfterCapture::kSave, /*copy_on_save=*/true);
  ASSERT_TRUE(capture::run_after_capture(handle(), small_png(), std::nullopt));
  EXPECT_EQ(saved_files().size(), 1u);
  EXPECT_TRUE(clipboard_->png());
  EXPECT_EQ(events("capture-done").size(), 1u);

  clipboard_->refuse("the clipboard is busy");
  auto result = capture::run_after_capture(handle(), small_png(), std::nullopt);
  EXPECT_EQ(result.error(), "clipboard write failed: the clipboard is busy");
  EXPECT_EQ(saved_files().size(), 2u);  // a second name within the same second
  EXPECT_EQ(events("capture-done").size(), 1u);
}

// Before any capture, pending_image fails with "no image". The first hand-off opens the editor
// window 1100 wide with a minimum height of 420 and sends no reload. Reading the pending image
// twice returns the same bytes both times.
TEST_F(AfterCaptureTest, EditorActionKeepsTheImageAndOpensOrReloadsTheEditor) {
  use(AfterCapture::kEditor);
  EXPECT_EQ(capture::pending_image(app()).error(), "no image");
  const auto png = small_png();
  ASSERT_TRUE(capture::run_after_capture(handle(), png, std::nullopt));
  auto editor = app().window_record("editor");
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->visible);
  EXPECT_DOUBLE_EQ(editor->size.width, 1100);
  EXPECT_EQ(editor->config.min_height, 420);
  EXPECT_TRUE(events("editor:reload").empty());
  for (int read = 0; read < 2; ++read) {
    auto pending = capture::pending_image(app());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(std::equal(pending->bytes.begin(), pending->bytes.end(), png.begin(), png.end()));
  }

  // A second hand-off brings the open editor forward and tells it to reload.
  ASSERT_TRUE(shell::Window(app(), "editor").hide());
  // The second image is one byte longer, so the size check at the end shows that the pending image
  // was replaced, not kept.
  auto second = png;
  second.push_back(0);
  ASSERT_TRUE(capture::edit_png(handle(), second));
  EXPECT_TRUE(app().window_record("editor")->visible);
  EXPECT_EQ(events("editor:reload").size(), 1u);
  EXPECT_EQ(capture::pending_image(app())->bytes.size(), second.size());
}

// Handing an image to the editor also tears down a live capture session and its overlay.
TEST_F(AfterCaptureTest, EditPngEndsARunningSession) {
  start_session();
  ASSERT_TRUE(capture::edit_png(handle(), small_png()));
  EXPECT_FALSE(state().active);
  EXPECT_FALSE(visible("overlay-11"));
}

// The promise lets the test wait until the starter has run. get() blocks until set_value is
// called, and the recorded thread id shows the starter ran off the calling thread. The anchor
// width 3 is the third field of {1, 2, 3, 4}.
TEST_F(AfterCaptureTest, UploadActionHandsThePngAndAnchorToSharingOnItsOwnThread) {
  use(AfterCapture::kUpload);
  std::promise<std::pair<std::vector<std::uint8_t>, std::optional<util::Anchor>>> handed;
  const auto caller = std::this_thread::get_id();
  std::thread::id uploader;
  capture::UploadStarter upload = [&](shell::AppHandle, std::vector<std::uint8_t> png,
                                      std::optional<util::Anchor> anchor) {
    uploader = std::this_thread::get_id();
    handed.set_value({std::move(png), anchor});
  };
  const auto png = small_png();
  ASSERT_TRUE(capture::run_after_capture(handle(), png, util::Anchor{1, 2, 3, 4}, upload));
  auto [got, anchor] = handed.get_future().get();
  EXPECT_EQ(got, png);
  ASSERT_TRUE(anchor);
  EXPECT_DOUBLE_EQ(anchor->width, 3);
  EXPECT_TRUE(uploader != caller);
  EXPECT_TRUE(events("capture-done").empty());  // the upload reports its own outcome
}

// A missing extension gets ".png" added, and an upper-case ".PNG" is kept as given. "c/.png"
// becomes ".png.png" because a file name that is only ".png" has an empty extension. A dot in a
// folder name does not count as an extension. Any other extension is refused with "<path> is not a
// .png file".
TEST_F(AfterCaptureTest, ChosenPathsGetPngOrAreRefused) {
  const auto png = small_png();
  struct Case {
    const char* chosen;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"a/shot", "a/shot.png"}, {"b/shot.PNG", "b/shot.PNG"}, {"c/.png", "c/.png.png"},
      {"d/shot.jpg", nullptr},  {"e/shot.pngx", nullptr},     {"f/x.y/shot", "f/x.y/shot.png"},
  };
  for (const Case& c : cases) {
    auto written = capture::write_png_file(app(), png, folder() / c.chosen);
    if (!c.written) {
      EXPECT_EQ(written.error(), (folder() / c.chosen).string() + " is not a .png file");
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, folder() / c.written);
    EXPECT_EQ(read_bytes(*written), png);
  }
  // The name as the user gave it replaces its file (the dialog asked first); the name that only
  // the added ".png" makes does not.
  ASSERT_TRUE(
      capture::write_png_file(app(), std::vector<std::uint8_t>{1}, folder() / "a/shot.png"));
  EXPECT_EQ(read_bytes(folder() / "a/shot.png").size(), 1u);
  EXPECT_EQ(capture::write_png_file(app(), png, folder() / "a/shot").error(),
            (folder() / "a/shot.png").string() + " already exists");
  EXPECT_EQ(read_bytes(folder() / "a/shot.png").size(), 1u);
  // A path that runs through an existing file as if that file were a folder cannot be written.
  auto blocked = capture::write_png_file(app(), png, folder() / "a/shot.png/inner.png");
  EXPECT_FALSE(blocked);
  // A write that fails at the end leaves what was there and no temporary file.
  std::filesystem::create_directories(folder() / "g/dir.png");
  std::ofstream(folder() / "g/dir.png/keep") << "x";
  auto failed = capture::write_png_file(app(), png, folder() / "g/dir.png");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("cannot write " + (folder() / "g/dir.png").string() + ": "))
      << failed.error();
  EXPECT_TRUE(std::filesystem::exists(folder() / "g/dir.png/keep"));
  for (const char* dir : {"a", "g"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder() / dir)) {
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
  }
}

// The 24 bytes hold 6 RGBA pixels. Of the sizes tried, only 3 x 2 (3 * 2 * 4 = 24) matches: 2 x 2
// needs 16 bytes, 3 x 3 needs 36, and a zero side is refused. A refusal leaves the clipboard
// untouched, and the accepted copy decodes back to the same pixels.
TEST_F(AfterCaptureTest, PagePixelsAreEncodedHereAndMustMatchTheirSize) {
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0,  255, 255,
                                          1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12};
  for (auto [width, height] : {std::pair{2u, 2u}, {3u, 3u}, {0u, 6u}, {6u, 0u}}) {
    EXPECT_FALSE(capture::copy_rgba(app(), rgba, width, height)) << width << "x" << height;
  }
  EXPECT_EQ(clipboard_->png(), nullptr);
  ASSERT_TRUE(capture::copy_rgba(app(), rgba, 3, 2));
  ASSERT_TRUE(clipboard_->png());
  auto decoded = platform::decode_png(*clipboard_->png());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->rgba, rgba);
}

// The drawing is checked against the session's captured image of monitor 12, and is tied to the
// current captures_session number.
TEST_F(AfterCaptureTest, ADrawingIsLaidOverItsRegionOfTheSessionsFrozenImage) {
  start_session();
  const std::uint64_t session = state().captures_session;
  // One opaque red pixel at (2, 3) of the region (20, 5) 12 x 19 of monitor 12.
  const std::vector<std::uint8_t> runs = {1, 0, 0, 0, 1, 0, 0, 0, 255, 0, 0, 255};
  const capture::Drawing drawing{12, session, {20, 5, 12, 19}, {1, 3, 2, 1}};
  auto png = capture::drawing_png(app(), drawing, runs);
  ASSERT_TRUE(png) << png.error();
  auto decoded = platform::decode_png(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  std::vector<std::uint8_t> expected = screen_rect(64 + 20, 5, 12, 19);
  // The pixel is at row 3, column 2 of a 12-wide region, so its byte offset is (3 * 12 + 2) * 4 =
  // 152. The expected colour is the last 4 bytes of runs.
  const std::size_t red = (3 * 12 + 2) * 4;
  std::copy_n(runs.end() - 4, 4, expected.begin() + red);
  EXPECT_EQ(decoded->width, 12u);
  EXPECT_EQ(decoded->height, 19u);
  EXPECT_EQ(decoded->rgba, expected);

  // Nothing drawn: the region exactly.
  auto plain = capture::drawing_png(app(), {12, session, {0, 0, 32, 24}, {0, 0, 0, 0}}, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(platform::decode_png(*plain)->rgba, screen_rect(64, 0, 32, 24));

  // A region past the image, another monitor or session, or a session that has ended.
  EXPECT_FALSE(capture::drawing_png(app(), {12, session, {21, 5, 12, 19}, {0, 0, 0, 0}}, {}));
  EXPECT_FALSE(capture::drawing_png(app(), {12, session, {0, 6, 32, 19}, {0, 0, 0, 0}}, {}));
  // Refused before the drawing is indexed: a row table that tall would take 32 GB.
  auto tall = capture::drawing_png(
      app(), {12, session, {0, 0, 1, 0xffffffffu}, {0, 0, 1, 0xffffffffu}}, {});
  ASSERT_FALSE(tall);
  EXPECT_NE(tall.error().find("is not inside"), std::string::npos) << tall.error();
  // A monitor that is not in the session (13) and a session number that does not match (session +
  // 1) both give "capture session expired".
  for (const capture::Drawing& gone : {capture::Drawing{13, session, {0, 0, 1, 1}, {}},
                                       capture::Drawing{12, session + 1, {0, 0, 1, 1}, {}}}) {
    auto refused = capture::drawing_png(app(), gone, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "capture session expired");
  }
  // After a reset, even the drawing that succeeded above is refused, because the frozen image
  // belongs to the ended session.
  capture::reset_capture_session(app());
  auto ended = capture::drawing_png(app(), drawing, runs);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "capture session expired");
}

// Bytes that do not decode as a PNG are refused and leave the clipboard empty. Two saves in a row
// get different paths, and neither page call sends capture-done.
TEST_F(AfterCaptureTest, PageBytesMustBeAPngBeforeTheyAreCopied) {
  auto refused = capture::copy_png(app(), std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(refused);
  EXPECT_EQ(clipboard_->png(), nullptr);
  ASSERT_TRUE(capture::copy_png(app(), small_png()));
  EXPECT_TRUE(clipboard_->png());

  change_settings([](settings::Settings& s) { s.copy_on_save = false; });
  auto first = capture::save_png(app(), small_png());
  auto second = capture::save_png(app(), small_png());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(events("capture-done").empty());
}

// The dialog hook records whether the session or overlay was still up when the dialog opened; the
// test expects both to be gone. The typed name "shot" gains ".png", and the suggested name takes
// the "Pic" prefix from the settings.
TEST_F(AfterCaptureTest, SaveAsEndsTheSessionFirstAndWritesWhereTheUserChose) {
  start_session();
  bool overlays_up_at_dialog = true;
  dialogs_->on_open([&] { overlays_up_at_dialog = state().active || visible("overlay-11"); });
  dialogs_->answer(std::optional<std::filesystem::path>(folder() / "out" / "shot"));
  change_settings([](settings::Settings& s) { s.file_prefix = "Pic"; });

  auto saved = capture::save_png_as(handle(), small_png());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(overlays_up_at_dialog);
  EXPECT_EQ(*saved, (folder() / "out" / "shot.png").string());
  auto request = dialogs_->last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->title, "Save screenshot");
  EXPECT_EQ(request->start_folder, save_dir());
  EXPECT_TRUE(request->suggested_name.starts_with("Pic_")) << request->suggested_name;
  EXPECT_TRUE(request->suggested_name.ends_with(".png"));
  EXPECT_TRUE(clipboard_->png());  // copyOnSave is on by default
  auto done = events("capture-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload_json, shell::json_string(**saved));
}

// A cancelled dialog is a success holding an empty path, and it sends no events at all. A refusal
// returns the error and also sends it as a capture-error event, with no file written.
TEST_F(AfterCaptureTest, SaveAsCancelledOrRefused) {
  dialogs_->answer(std::optional<std::filesystem::path>{});
  auto cancelled = capture::save_png_as(handle(), small_png());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(app().sent_events().empty());

  dialogs_->answer(std::optional<std::filesystem::path>(folder() / "shot.jpg"));
  auto refused = capture::save_png_as(handle(), small_png());
  const std::string text = (folder() / "shot.jpg").string() + " is not a .png file";
  EXPECT_EQ(refused.error(), text);
  auto errors = events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json, shell::json_string(text));
  EXPECT_FALSE(std::filesystem::exists(folder() / "shot.jpg"));

  // The user typed "shot" and "shot.png" exists: refused, not replaced.
  std::ofstream(folder() / "shot.png") << "mine";
  dialogs_->answer(std::optional<std::filesystem::path>(folder() / "shot"));
  const std::string exists = (folder() / "shot.png").string() + " already exists";
  EXPECT_EQ(capture::save_png_as(handle(), small_png()).error(), exists);
  EXPECT_EQ(events("capture-error").back().payload_json, shell::json_string(exists));
  EXPECT_EQ(read_bytes(folder() / "shot.png").size(), 4u);

  // A dialog failure is passed up with the prefix "save as: ".
  dialogs_->answer(std::unexpected("the dialog could not open"));
  EXPECT_EQ(capture::save_png_as(handle(), small_png()).error(),
            "save as: the dialog could not open");
}

// Quick capture never opens a session: no capture:start event is sent, and the saved image equals
// the 64 x 48 primary monitor at the origin. While a session is running it sends no events and
// leaves the session up.
TEST_F(AfterCaptureTest, QuickFullScreenCaptureSavesThePrimaryMonitorWithoutOverlays) {
  use(AfterCapture::kSave, /*copy_on_save=*/false);
  capture::quick_fullscreen_capture(handle());
  EXPECT_FALSE(state().active);
  EXPECT_TRUE(events("capture:start").empty());
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 1u);
  auto decoded = platform::decode_png(read_bytes(files[0]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->rgba, screen_rect(0, 0, 64, 48));

  // During a session it does nothing at all.
  start_session();
  const auto sent = app().sent_events().size();
  capture::quick_fullscreen_capture(handle());
  EXPECT_EQ(app().sent_events().size(), sent);
  EXPECT_TRUE(state().active);
}

// The grab hook runs while the quick capture is in progress. The atomic exchange lets its body run
// on the first grab only. The final counter of earlier + 2 covers the quick capture's own number
// plus the session the hook starts, and that session is still up with its overlay and Escape
// binding.
TEST_F(AfterCaptureTest, QuickCaptureHasItsOwnSessionNumber) {
  use(AfterCapture::kSave, /*copy_on_save=*/false);
  start_session();
  const std::uint64_t earlier = state().session_counter;
  capture::reset_capture_session(app());

  std::atomic<bool> once{false};
  screen_->on_grab([&] {
    if (once.exchange(true)) return;
    // A late cancel of the earlier session's page leaves the quick capture running...
    EXPECT_FALSE(capture::reset_capture_session_if(app(), earlier));
    EXPECT_TRUE(state().active);
    // ...and after a reset of its own and a new session, its end leaves that session alone.
    capture::reset_capture_session(app());
    start_session();
  });
  capture::quick_fullscreen_capture(handle());
  EXPECT_EQ(saved_files().size(), 1u);
  EXPECT_EQ(state().session_counter, earlier + 2);
  EXPECT_TRUE(state().active);
  EXPECT_TRUE(visible("overlay-11"));
  EXPECT_TRUE(escape_registered());
}

// An empty monitor list makes the quick capture fail with a single "no monitors found"
// capture-error event, and the active flag is cleared again.
TEST_F(AfterCaptureTest, QuickCaptureFailureIsReportedAndClearsTheActiveFlag) {
  monitors_->set_monitors(std::vector<platform::ScreenMonitor>{});
  capture::quick_fullscreen_capture(handle());
  EXPECT_FALSE(state().active);
  auto errors = events("capture-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json, R"("no monitors found")");
}

}  // namespace
}  // namespace brimlow::test
