#pragma once
// What the shell is built from: the compiled-in application manifest and its asset table.
// src/manifest fills these in; the shell only reads them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlow::shell {

// One embedded web asset: its absolute path under app://localhost/, its content type and its
// bytes compressed with brotli.
struct Asset {
  std::string_view key;
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // uncompressed size
};

// The digests of one HTML page's inline scripts, added to that page's script sources.
struct PageScriptDigests {
  std::string_view page;  // the page's key, e.g. "/index.html"
  std::span<const std::string_view> digests;
};

struct AssetTable {
  std::span<const Asset> entries;
  // Perfect-hash lookup of a key; nullptr for a key that is not in the table.
  const Asset* (*find)(std::string_view key) = nullptr;
  // "'sha256-<base64>'" of every script asset, for the policy's script sources.
  std::span<const std::string_view> script_digests;
  // One entry per HTML asset ("'sha256-<base64>'" of each inline script; none for most pages).
  std::span<const PageScriptDigests> inline_script_digests;
};

// The web process a window's page runs in. The windows of a group share one process; the groups
// never share, so one can be ended or renewed without touching the other's pages.
enum class PageProcess { kPages, kCapture };

// Everything a web-view window is created with. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // no position: centred when `centered`, else the window manager's
  bool centered = false;
  bool visible = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // take the focus when shown
  bool visible_on_all_workspaces = false;
  // Of a transparent window whose page draws a card inset by this margin, with corners of this
  // radius (logical pixels). Without a compositing manager the clear margin would show as an
  // opaque rectangle, so the window is then shaped to the card: drawn and taking the pointer
  // there alone. 0: never shaped.
  double card_margin = 0;
  double card_radius = 0;
  // The page lies over a native image (Window::set_backdrop) and its background is transparent;
  // the window itself stays opaque. From a new image until the page has drawn over it after the
  // show, the window shows the image alone (see Backdrop::dim).
  bool native_backdrop = false;
  // Keys and clicks reach the page one at a time, each once the page has taken the one before
  // (and input made while the page has not run yet waits for it): WebKit passes keys and mouse
  // events in two queues of their own, so on a busy page a click made right after typing would
  // come before the last keys and take the focus from the field they were typed for. For windows
  // that take typing; native_backdrop windows always have it.
  bool ordered_input = false;
  PageProcess process = PageProcess::kPages;
  // Whether showing it makes its group's process due for renewal once all are hidden. Off for a
  // page whose edits live only in it until saved: closing it must not reload it.
  bool shown_renews_process = true;
  // Escape pressed while the page cannot take it (not loaded yet, its process ended or not
  // responding) is handed to the window-event handler (WindowEvent::Kind::kEscapeUnanswered)
  // instead: a full-screen window that holds the keyboard must always let the user out. One made
  // behind input held for a page that loads waits its turn, within a limit.
  bool escape_fallback = false;
  // Another program destroying its X window (asking nothing) leaves the window and its page: it
  // gets a new X window, hidden, and the window-event handler hears WindowEvent::Kind::kRemade.
  // Otherwise it is destroyed as by a close.
  bool remade_when_destroyed = false;
};

// A framed window centred on its screen, shown at once: the settings, editor and welcome windows
// start from this and change what differs.
inline WindowConfig centered_window(std::string label, std::string title, double width,
                                    double height) {
  WindowConfig config;
  config.label = std::move(label);
  config.title = std::move(title);
  config.width = width;
  config.height = height;
  config.centered = true;
  config.ordered_input = true;  // they take typing
  return config;
}

// Which shell operations pages may call, from which windows, and where they may open URLs.
struct Capability {
  std::vector<std::string> windows;         // exact labels, or a prefix pattern ending in "*"
  std::vector<std::string> permissions;     // granted operation names, e.g. "window.set_focus"
  std::vector<std::string> open_url_scope;  // URL patterns; a trailing "/*" means any page under
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of a minisign public-key file
  std::string install_mode;  // "passive"
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string short_name;
  std::vector<WindowConfig> windows;  // created hidden or shown at start-up
  std::string content_security_policy;
  Capability capability;
  UpdaterConfig updater;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 RGBA
  AssetTable assets;
};

}  // namespace brimlow::shell
