#pragma once
// The desktop shell: the application handle over GTK 3 and WebKitGTK, created once by the program
// entry on the main thread. This header names no GTK type, so the program entry stays free of it.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/app_manifest.hpp"

namespace brimlow::shell {

class DesktopApp : public App {
 public:
  // Builds the shell from the manifest: the policies and the default window icon. The windows the
  // manifest declares are made when first asked for (App::declared_window). Main thread, once.
  virtual std::expected<void, std::string> build(AppManifest manifest) = 0;
  // The display's scale factor (device pixels per logical pixel), as every window has it.
  virtual double screen_scale() = 0;
  // Runs the setup step once the loop is ready, then the event loop until an exit request passes.
  // Returns the exit code; after a restart request it starts the program again instead.
  virtual int run() = 0;
  // From now on the end signals (util/end_signals.hpp) no longer end the process at once: each
  // calls `handler` on the main thread from the event loop, which then ends the program its own
  // way.
  // Main thread.
  virtual void set_end_signal_handler(std::function<void(App&)> handler) = 0;
};

// Connects to the display. The calling thread becomes the main thread.
std::expected<std::shared_ptr<DesktopApp>, std::string> make_desktop_app();

}  // namespace brimlow::shell
