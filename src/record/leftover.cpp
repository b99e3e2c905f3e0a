// The mark of a running recording, and what a later start does with a recording whose program
// ended during it (a crash, a kill, a power cut): keep it, make it play, say so once.

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "platform/mp4/mp4.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::record {
namespace {

constexpr std::string_view kMarkName = "recording-in-progress";

std::optional<std::filesystem::path> mark_path(shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::nullopt;
  return *folder / kMarkName;
}

}  // namespace

void remember_recording(shell::App& app, const std::filesystem::path& output) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(output, error);
  if (auto written = settings::write_file_atomically(*mark, (error ? output : absolute).string());
      !written) {
    util::write_diagnostic("[record] ", written.error());
  }
}

void forget_recording_mark(shell::App& app) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::error_code ignored;
  std::filesystem::remove(*mark, ignored);
}

void keep_interrupted_recording(shell::App& app) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::ifstream in(*mark);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  forget_recording_mark(app);
  if (text.empty()) return;
  const std::filesystem::path path(text);
  std::error_code error;
  if (std::filesystem::file_size(path, error) == 0 || error) {
    util::write_diagnostic(
        "[record] ",
        fmt::format("the recording {} was cut short when the program ended and holds nothing",
                    path.string()));
    return;
  }
  auto kept = platform::keep_interrupted_mp4(path);
  if (!kept) {
    util::write_diagnostic(
        "[record] ", fmt::format("kept the recording cut short when the program ended, though it "
                                 "does not play: {}",
                                 kept.error()));
    return;
  }
  util::write_diagnostic("[record] ",
                         fmt::format("kept the recording cut short when the program ended: {} "
                                     "({:.1f} s play)",
                                     path.string(), *kept));
}

}  // namespace brimlow::record
