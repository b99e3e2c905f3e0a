#pragma once
// The tray icon "main", its idle and recording menus and the update entry.
//
// `TrayItems` holds what the icon should show; the icon itself belongs to the main thread and is
// brought in line with it after every change. A change from another thread is posted to the main
// thread and never waited for, so no thread waits for the main thread while it holds the tray
// lock (the main thread may need that lock itself, for instance when Quit ends a recording).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "platform/tray/tray_icon.hpp"
#include "shell/app.hpp"

namespace brimlow::desktop {

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "Brimlow";

// Menu item ids, as on_tray_menu_event receives them.
inline constexpr std::string_view kUpdateItem = "update";
inline constexpr std::string_view kCaptureItem = "capture";
inline constexpr std::string_view kCaptureFullItem = "capture_full";
inline constexpr std::string_view kRecordItem = "record";
inline constexpr std::string_view kRecordFullItem = "record_full";
inline constexpr std::string_view kSettingsItem = "settings";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kTimerItem = "timer";
inline constexpr std::string_view kMicItem = "mic";
inline constexpr std::string_view kStopCopyItem = "stop_copy";
inline constexpr std::string_view kStopUploadItem = "stop_upload";
inline constexpr std::string_view kStopRecordItem = "stop_record";
inline constexpr std::string_view kCancelRecordItem = "cancel_record";
inline constexpr std::string_view kUpdateSeparator = "update_separator";
inline constexpr std::string_view kQuittingItem = "quitting";

// What the icon shows once the program quits, whatever the recording or an update does meanwhile.
inline constexpr std::string_view kQuittingText = "Quitting\u2026";
inline constexpr std::string_view kQuittingTooltip = "Brimlow \u2013 quitting\u2026";

// kQuitting is never stored in TrayItems::shown_menu: it shows while handlers.quitting says so.
enum class TrayMenuKind { kIdle, kRecording, kQuitting };

// What the icon shows: one of the two menus, the tooltip and the image.
struct TrayLook {
  TrayMenuKind menu_kind = TrayMenuKind::kIdle;
  platform::TrayMenu menu;
  std::string tooltip;
  std::shared_ptr<const platform::RgbaIcon> image;  // null: no image
};

// What the program does with the tray, given when the tray is built: the handler of a chosen
// menu item (main thread), the question whether a recording runs, and whether the program quits
// (asked each time the icon is brought in line; quick, on the main thread).
struct TrayHandlers {
  std::function<void(shell::App&, std::string_view id)> on_menu;
  std::function<bool(shell::App&)> is_recording;
  std::function<bool(shell::App&)> quitting;
};

// The managed tray state, registered once by the setup step.
struct TrayItems {
  // The tray lock: serialises every tray change (menus, item texts, tooltip, image). Hold it for
  // one change and never wait for the main thread while holding it. RecordState's lock may be
  // taken inside it, never the other way round.
  std::mutex mutex;
  // Under the lock.
  platform::TrayMenu idle_menu;
  platform::TrayMenu recording_menu;
  platform::TrayMenuEntry update_item;       // in idle_menu while update_shown
  platform::TrayMenuEntry update_separator;  // directly below update_item
  bool update_shown = false;
  TrayMenuKind shown_menu = TrayMenuKind::kIdle;
  std::string tooltip{kTrayTooltip};
  // The icon's image; a new image object replaces it, the same object again changes nothing.
  std::shared_ptr<const platform::RgbaIcon> image;
  bool icon_exists = false;  // the icon "main" was created

  // Number of the current switch between the idle and the recording tray; changed only under
  // the lock, read without it. A tray ticker runs only while its number is current.
  std::atomic<std::uint64_t> generation{0};

  // Given by build_tray; never changes after.
  TrayHandlers handlers;

  // The default window icon, restored when a recording ends. Never changes.
  std::shared_ptr<const platform::RgbaIcon> app_icon;

  // Main thread only: the icon and what it shows at the moment.
  std::unique_ptr<platform::TrayIcon> icon;
  TrayLook on_icon;
  std::atomic<bool> sync_queued{false};
};

// Holds the tray lock for one change. When it ends, the icon is brought in line: at once on the
// main thread, otherwise posted there without waiting.
class TrayEdit {
 public:
  TrayEdit(shell::App& app, TrayItems& items) : app_(&app), items_(&items), lock_(items.mutex) {}
  TrayEdit(TrayEdit&& other) noexcept = default;
  TrayEdit& operator=(TrayEdit&&) = delete;
  ~TrayEdit();

  TrayItems& operator*() const { return *items_; }
  TrayItems* operator->() const { return items_; }

 private:
  shell::App* app_;
  TrayItems* items_;
  std::unique_lock<std::mutex> lock_;
};

// None before the tray exists.
std::optional<TrayEdit> edit_tray(shell::App& app);

// Sets the text of item `id` in `menu`; false when the menu has no such item.
bool set_menu_item_text(platform::TrayMenu& menu, std::string_view id, std::string text);

// Brings the icon in line with TrayItems (what TrayEdit does when it ends), and with the
// program's quitting: then a menu of one disabled line that says so, and its tooltip.
void sync_tray_icon(shell::App& app);

// "Update to Brimlow {}…" and "Brimlow – version {} available".
std::string update_item_text(std::string_view version);
std::string update_tooltip(std::string_view version);

// The tray construction of the setup step: the menus, TrayItems and the icon "main". Main thread.
// Fails only when the icon cannot be created.
std::expected<void, std::string> build_tray(shell::App& app, TrayHandlers handlers);

// Shows the update entry for `version` at the top of the idle menu, or removes it; sets the
// tooltip unless a recording runs. Does nothing before the tray exists.
void set_tray_update(shell::App& app, const std::optional<std::string>& version);

// Where the icon "main" is on the screen, physical pixels; none when there is no icon or the
// desktop does not tell. Waits for the main thread: hold no lock while calling it.
std::optional<util::PhysicalRect> tray_icon_rectangle(shell::App& app);

// Removes the icon at the end of the program. Main thread.
void remove_tray_icon(shell::App& app);

}  // namespace brimlow::desktop
