#pragma once
// What the rest of the program calls of screen capture: sessions, the quick full-screen capture,
// the warm-up of the overlay windows and the bodies of the capture commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/composite.hpp"
#include "capture/state.hpp"
#include "shell/app.hpp"

namespace brimlow::capture {

enum class Preselect { kNone, kFullMonitor };
enum class SessionMode { kScreenshot, kRecord };

// A rectangle in the pixels of one monitor's captured image.
struct Region {
  std::uint32_t monitor_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Strict: an object with the five keys or an array of five whole numbers in 0..4294967295.
std::expected<Region, std::string> decode_region(const nlohmann::json& value);

// Session and quick capture bodies: each runs on the thread its launcher started.
void run_capture_session(shell::AppHandle app, Preselect preselect, SessionMode mode);
void quick_fullscreen_capture(shell::AppHandle app);
// Ends the current session; safe when none runs.
void reset_capture_session(shell::App& app);
// Ends the session only while `session` is still the latest one: a late cancel from an overlay
// page of an earlier session leaves a newer session alone. True when it ended it.
bool reset_capture_session_if(shell::App& app, std::uint64_t session);

// The web process of overlay `label`'s page ended. A session that page had taken part of ends at
// once, since the page can neither carry on nor let the user out. One it had nothing of goes on
// over the page as it loads again: the session had not gone live yet (it shows over the page
// loading), or `input_kept` (the shell hands the page that loads every input made on it since the
// session's image was set). True when a session ended with nothing handed over from it: a copy,
// save or upload the user had asked for in the page is lost.
bool end_session_of_ended_page(shell::App& app, std::string_view label, bool input_kept);
// Escape reached an overlay whose page could not take it: the session ends. False when the
// window is no overlay.
bool end_session_on_unanswered_escape(shell::App& app, std::string_view label);

// Warm-up: lists the monitors and prepares one hidden overlay window per monitor.
std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(shell::App& app);
std::expected<void, std::string> prepare_overlay_windows(shell::App& app,
                                                         const std::vector<MonitorInfo>& monitors);

// Where a PNG came from: bytes from a page are checked by decoding them first.
enum class PngOrigin { kOwnEncoder, kPage };

// Command bodies. Synchronous ones run on the main thread, the others on a task thread.
std::expected<std::string, std::string> overlay_info_json(shell::App& app,
                                                          std::uint32_t monitor_id);
std::expected<shell::SharedBytes, std::string> overlay_pixels(shell::App& app,
                                                              std::uint32_t monitor_id);
std::expected<void, std::string> overlay_ready(shell::App& app, std::uint32_t monitor_id);
std::expected<void, std::string> begin_annotation(shell::App& app, std::uint32_t monitor_id);
std::expected<void, std::string> finish_region(shell::AppHandle app, Region region);
// The saved path, or nothing when the user cancelled the dialog.
std::expected<std::optional<std::string>, std::string> save_png_as(
    shell::AppHandle app, std::vector<std::uint8_t> png, PngOrigin origin = PngOrigin::kPage);
std::expected<void, std::string> edit_png(shell::AppHandle app, std::vector<std::uint8_t> png);
std::expected<shell::SharedBytes, std::string> pending_image(shell::App& app);
// Lets go of the image held for the editor (the editor window is gone).
void drop_pending_image(shell::App& app);
std::expected<std::string, std::string> save_png(shell::App& app, std::span<const std::uint8_t> png,
                                                 PngOrigin origin = PngOrigin::kPage);
std::expected<void, std::string> copy_png(shell::App& app, std::span<const std::uint8_t> png);
// The same for an image a page sends as RGBA rows (width * height * 4 bytes), which is encoded
// here: far faster than a page's own PNG encoder for a whole monitor.
std::expected<void, std::string> copy_rgba(shell::App& app, std::span<const std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height);

// A drawing of the in-place editor laid over the region of the frozen image it was drawn on, as
// a PNG of this program's encoder. "capture session expired" once that session has ended.
std::expected<std::vector<std::uint8_t>, std::string> drawing_png(
    shell::App& app, const Drawing& drawing, std::span<const std::uint8_t> runs);

// The monitor of the current session with this id ("capture session expired" when none).
std::expected<MonitorInfo, std::string> session_monitor(shell::App& app, std::uint32_t monitor_id);

}  // namespace brimlow::capture
