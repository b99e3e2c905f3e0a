/*
 * Runs the recorder's check of a configured ffmpeg path and passes on only its refusal text.
 */
#include "commands/ffmpeg_path.hpp"

#include "record/ffmpeg.hpp"

namespace brimlow::commands {

std::expected<void, std::string> check_ffmpeg_path(std::string_view path) {
  auto checked = record::check_ffmpeg_path(path);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace brimlow::commands
