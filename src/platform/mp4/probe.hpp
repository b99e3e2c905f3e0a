#pragma once
// What an MP4 file holds, as a player would find it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace brimlow::platform {

struct VideoContent {
  double seconds = 0;        // from the first video frame to the end of the last; 0: no video
  std::uint64_t frames = 0;  // video frames
  bool audio = false;        // a sound track with at least one packet
  double audio_seconds = 0;
};

// Reads the file's packets (not their pictures). Errors: "{cause}: {path}" when the file cannot
// be opened or is no media file at all.
std::expected<VideoContent, std::string> probe_video(const std::filesystem::path& path);

}  // namespace brimlow::platform
