// The Save as button: the system's save dialog, then the PNG written where the user chose.

#include <fmt/format.h>

#include "capture/after_capture.hpp"
#include "capture/capture.hpp"
#include "capture/internal.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::capture {

namespace {

// Writes the failure to standard error and sends "capture-error", then returns the same text as
// the error. Dialog failures below return without this report.
std::expected<std::optional<std::string>, std::string> report_failure(shell::App& app,
                                                                      std::string text) {
  detail::report_capture_error(app, text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> save_png_as(shell::AppHandle app,
                                                                   std::vector<std::uint8_t> png,
                                                                   PngOrigin origin) {
  // The overlays must be gone before the dialog opens over them.
  if (detail::state(*app).active.load()) reset_capture_session(*app);

  // One snapshot serves both the file prefix and copy_on_save, so the two always come from the
  // same settings.
  const settings::Settings snapshot = settings::settings_snapshot(*app);
  const std::filesystem::path folder = settings::save_folder(*app);
  std::error_code ignored;
  // A folder that cannot be made does not stop the dialog, which is still asked to start there.
  std::filesystem::create_directories(folder, ignored);

  platform::SaveDialogRequest request;
  request.title = "Save screenshot";
  request.filter_name = "PNG image";
  request.filter_patterns = {"*.png"};
  request.start_folder = folder;
  request.suggested_name =
      fmt::format("{}_{}.{}", snapshot.file_prefix, settings::file_timestamp(), "png");

  auto& dialogs = detail::services(*app).dialogs;
  if (!dialogs) return std::unexpected("save as: no file dialogs");
  auto chosen = dialogs->save_file(request);  // blocks this thread until the user answers
  if (!chosen) return std::unexpected(fmt::format("save as: {}", chosen.error()));
  // A dialog that answers with no path is a cancel: success with an empty optional, and no error
  // is reported.
  if (!*chosen) {
    detail::debug("save as: cancelled");
    return std::optional<std::string>{};
  }

  // The PNG moves into a shared read-only buffer for export_png, so it is not copied here.
  auto written = export_png(*app, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)),
                            origin, **chosen, snapshot.copy_on_save);
  if (!written) return report_failure(*app, written.error());
  const std::string path = util::path_to_text(*written);
  detail::debug("saved {}", path);
  // The written path goes to every window as "capture-done" and is also returned to the caller.
  detail::emit_capture_done(*app, path);
  return std::optional<std::string>(path);
}

}  // namespace brimlow::capture
