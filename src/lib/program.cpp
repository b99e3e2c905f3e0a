#include "lib/program.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "shell/desktop_app.hpp"

#if BRIMLOW_HAVE_MANIFEST
#include "manifest/embedded_assets.hpp"
#include "manifest/manifest.hpp"
#include "manifest/stack_thread.hpp"
#endif

namespace brimlow::lib {

namespace {

[[noreturn]] void fail(std::string_view message, int status) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::exit(status);
}

// The compiled-in manifest, built on a thread of its own with an 8 MiB stack and waited for.
shell::AppManifest build_context() {
#if BRIMLOW_HAVE_MANIFEST
  std::expected<shell::AppManifest, std::string> built = std::unexpected("not built");
  auto ran = manifest::run_with_stack(manifest::kManifestStackBytes, [&] {
    built = manifest::build_manifest(manifest::embedded_assets());
  });
  if (!ran) fail(fmt::format("unable to create thread with 8MiB stack: {}", ran.error()), 1);
  if (!built) {
    fail(fmt::format("[brimlow] the generated application context panicked during creation: {}",
                     built.error()),
         101);
  }
  return std::move(*built);
#else
  // Until the manifest is compiled in: the hidden settings window over an empty asset table.
  shell::AppManifest fallback;
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Brimlow Settings";
  main.width = 540;
  main.height = 720;
  main.min_width = 480;
  main.min_height = 560;
  main.centered = true;
  main.visible = false;
  fallback.windows.push_back(main);
  return fallback;
#endif
}

}  // namespace

int program_main() { run(); }

void run() {
  auto made = shell::make_desktop_app();
  if (!made) fail(fmt::format("[brimlow] cannot start: {}", made.error()), 1);
  std::shared_ptr<shell::DesktopApp> app = *made;

  // Services join here, in this order, as they land: single-instance hand-over, URL and file
  // opener, file dialogs, clipboard, global shortcuts, start at log-on ("--minimized"), updater.
  // Then the managed states AppState, RecordState, UpdateState and ShareState, the window-event
  // handler, the IPC command handler and the setup step.

  if (auto built = app->build(build_context()); !built) {
    fail(fmt::format("[brimlow] error while building the application: {}", built.error()), 1);
  }
  app->set_run_event_handler(on_run_event);
  const int code = app->run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

void on_run_event(shell::App&, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::kExitRequested) return;
  if (!event.exit_code) event.prevent_exit();
}

}  // namespace brimlow::lib
